#include "core/src/tokens/cl100k_encoder.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/src/text.hpp"
#include "core/src/tokens/cl100k_vocabulary.hpp"

namespace korvend::core {
namespace {

using Rank = std::uint32_t;
constexpr Rank kNoRank = std::numeric_limits<Rank>::max();

// The split pattern tiktoken 1.0.22 ships for cl100k_base.
constexpr std::string_view kSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

struct SpecialToken {
  std::string_view text;
  Rank rank;
};
// All of them start with "<|", which the scan for them relies on.
constexpr std::array<SpecialToken, 5> kSpecialTokens{{
    {"<|endoftext|>", 100257},
    {"<|fim_prefix|>", 100258},
    {"<|fim_middle|>", 100259},
    {"<|fim_suffix|>", 100260},
    {"<|endofprompt|>", 100276},
}};

// Short pieces are merged the way tiktoken does it: a rescan of a small array
// per merge, quadratic but the fastest for a few bytes. Longer ones use a heap,
// so a run of CJK text or a huge run of letters stays O(n log n); up to
// kMediumPiece bytes its buffers live on the stack.
constexpr std::size_t kSmallPiece = 24;
constexpr std::size_t kMediumPiece = 256;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "korvend: cl100k_base encoder: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Up to the first eight bytes of a key, packed so that together with the
// length they identify a key of up to eight bytes (shorter keys are read with
// overlapping loads rather than a byte loop).
std::uint64_t key_head(const unsigned char* p, std::size_t n) {
  if (n >= 8) return load64(p);
  if (n >= 4) return load32(p) | (std::uint64_t{load32(p + n - 4)} << 32);
  return p[0] | (std::uint64_t{p[n / 2]} << 8) | (std::uint64_t{p[n - 1]} << 16);
}

std::uint64_t hash_key(const unsigned char* p, std::size_t n, std::uint64_t head) {
  std::uint64_t h = head ^ (n * 0x9E3779B97F4A7C15ull);
  if (n > 8) {
    for (std::size_t i = 8; i + 8 <= n; i += 8) h = (h ^ load64(p + i)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ load64(p + n - 8)) * 0x94D049BB133111EBull;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the decoded bytes of a padded base64 text; false when malformed.
bool base64_decode_append(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = base64_value(c)) < 0) {
        return false;
      }
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

bool is_valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const text::Decoded step = text::decode_utf8(p + i, n - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// The text with every ill-formed subpart replaced by U+FFFD.
std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Decoded step = text::decode_utf8(p + i, text.size() - i);
    if (step.valid) {
      out.append(text.data() + i, step.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

}  // namespace

struct Cl100kEncoder::Tables {
  std::string bytes;                 // every token's bytes, concatenated in rank order
  std::vector<std::uint32_t> start;  // rank r spans bytes[start[r], start[r + 1])
  // Open addressing with linear probing. A slot keeps the key's head, so most
  // lookups (keys of up to eight bytes) touch one cache line only.
  struct Slot {
    std::uint64_t head;
    std::uint32_t length;  // 0 marks an empty slot
    Rank rank;
  };
  std::vector<Slot> slots;
  std::uint64_t slot_mask = 0;
  std::vector<Rank> pair_rank;  // the rank of every two-byte token, by (b0 << 8) | b1
  std::size_t max_token_length = 0;
  // Every place in a token where a character beyond ASCII is followed by one
  // of three or four bytes: the token's bytes and the offset of that second
  // character in them. Those of one pair of bytes at that place (the last
  // before, the first after) are straddles[i] for i from
  // straddle_begin[straddle_pair(before, after)] up to the next pair's begin.
  struct Straddle {
    std::uint32_t offset;  // of the token's bytes in straddle_bytes
    std::uint16_t length;
    std::uint16_t split;
  };
  std::vector<std::uint32_t> straddle_begin;
  std::vector<Straddle> straddles;
  std::string straddle_bytes;
  pcre2_code* pattern = nullptr;
  bool jit = false;

  Tables() = default;
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
  ~Tables() { pcre2_code_free(pattern); }

  Rank rank_of(const unsigned char* p, std::size_t n) const {
    if (n == 2) return pair_rank[(std::size_t{p[0]} << 8) | p[1]];
    if (n > max_token_length) return kNoRank;
    const std::uint64_t head = key_head(p, n);
    for (std::uint64_t i = hash_key(p, n, head) & slot_mask;; i = (i + 1) & slot_mask) {
      const Slot& slot = slots[i];
      if (slot.length == 0) return kNoRank;
      if (slot.length == n && slot.head == head &&
          (n <= 8 || std::memcmp(bytes.data() + start[slot.rank] + 8, p + 8, n - 8) == 0)) {
        return slot.rank;
      }
    }
  }

  // A continuation byte (10xxxxxx) followed by the first byte of a character
  // of three or four bytes (1110xxxx, 11110xxx): CJK, kana, hangul, Thai,
  // emoji and the like. Scripts of two-byte letters (Cyrillic, Greek,
  // accented Latin) are left out: their tokens cross most letter boundaries,
  // so a check would rarely allow a cut and would compare many tokens, and
  // their words, cut by blanks, make short pieces anyway.
  static bool before_wide_character(unsigned char before, unsigned char after) {
    return (before & 0xC0) == 0x80 && after >= 0xE0;
  }
  static std::size_t straddle_pair(unsigned char before, unsigned char after) {
    return (std::size_t{before & 0x3Fu} << 5) | (after & 0x1Fu);
  }

  // True when merging the piece of n bytes at p as two pieces, the bytes
  // before k and those from k on, gives the tokens of the whole piece's merge:
  // when no token of the vocabulary occurs in the piece across k. A merge
  // only ever makes a token, so then no part ever crosses k, and the merges on
  // either side, each side's in the order of their ranks, never depend on the
  // other side. k is a place where before_wide_character(p[k - 1], p[k]), the
  // places the table keeps.
  bool no_token_across(const unsigned char* p, std::size_t n, std::size_t k) const {
    const std::size_t pair = straddle_pair(p[k - 1], p[k]);
    for (std::uint32_t i = straddle_begin[pair]; i < straddle_begin[pair + 1]; ++i) {
      const Straddle& s = straddles[i];
      if (s.split <= k && k - s.split + s.length <= n &&
          std::memcmp(p + k - s.split, straddle_bytes.data() + s.offset, s.length) == 0) {
        return false;
      }
    }
    return true;
  }

  void build_straddles() {
    const std::size_t n = start.size() - 1;
    auto each = [&](auto&& f) {
      for (Rank r = 0; r < n; ++r) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + start[r];
        const std::size_t length = start[r + 1] - start[r];
        for (std::size_t k = 1; k < length; ++k) {
          if (before_wide_character(p[k - 1], p[k])) f(r, k, straddle_pair(p[k - 1], p[k]));
        }
      }
    };
    // Counted first, then filled in place.
    straddle_begin.assign(64 * 32 + 1, 0);
    each([&](Rank, std::size_t, std::size_t pair) { ++straddle_begin[pair + 1]; });
    for (std::size_t i = 1; i < straddle_begin.size(); ++i) {
      straddle_begin[i] += straddle_begin[i - 1];
    }
    straddles.resize(straddle_begin.back());
    std::vector<std::uint32_t> filled(straddle_begin.begin(), straddle_begin.end() - 1);
    Rank last = kNoRank;
    each([&](Rank r, std::size_t k, std::size_t pair) {
      const std::size_t length = start[r + 1] - start[r];
      if (r != last) {
        straddle_bytes.append(bytes, start[r], length);
        last = r;
      }
      const std::size_t offset = straddle_bytes.size() - length;
      straddles[filled[pair]++] = {static_cast<std::uint32_t>(offset),
                                   static_cast<std::uint16_t>(length),
                                   static_cast<std::uint16_t>(k)};
    });
  }

  void insert(Rank r) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + start[r];
    const std::size_t n = start[r + 1] - start[r];
    if (rank_of(p, n) != kNoRank) die("a token appears twice in the vocabulary");
    if (n == 2) pair_rank[(std::size_t{p[0]} << 8) | p[1]] = r;
    const std::uint64_t head = key_head(p, n);
    std::uint64_t i = hash_key(p, n, head) & slot_mask;
    while (slots[i].length != 0) i = (i + 1) & slot_mask;
    slots[i] = {head, static_cast<std::uint32_t>(n), r};
  }
};

namespace {

std::unique_ptr<const Cl100kEncoder::Tables> build_tables() {
  auto t = std::make_unique<Cl100kEncoder::Tables>();
  const std::string_view vocabulary = cl100k_vocabulary_text();
  t->bytes.reserve(vocabulary.size());
  t->start.reserve(100257);
  std::size_t pos = 0;
  while (pos < vocabulary.size()) {
    const std::size_t eol = vocabulary.find('\n', pos);
    if (eol == std::string_view::npos) die("vocabulary does not end with a line feed");
    const std::string_view line = vocabulary.substr(pos, eol - pos);
    pos = eol + 1;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) die("vocabulary line without a rank");
    if (line.substr(blank + 1) != std::to_string(t->start.size())) {
      die("vocabulary ranks are not consecutive");
    }
    t->start.push_back(static_cast<std::uint32_t>(t->bytes.size()));
    if (!base64_decode_append(line.substr(0, blank), t->bytes)) die("bad base64 in vocabulary");
  }
  const std::size_t n = t->start.size();
  if (n < 256) die("vocabulary is too small");
  t->start.push_back(static_cast<std::uint32_t>(t->bytes.size()));

  std::size_t slot_count = 1;
  while (slot_count < 2 * n) slot_count <<= 1;
  t->slots.assign(slot_count, Cl100kEncoder::Tables::Slot{0, 0, 0});
  t->slot_mask = slot_count - 1;
  t->pair_rank.assign(65536, kNoRank);
  for (Rank r = 0; r < n; ++r) {
    t->max_token_length = std::max<std::size_t>(t->max_token_length, t->start[r + 1] - t->start[r]);
  }
  for (Rank r = 0; r < n; ++r) t->insert(r);
  t->build_straddles();
  // Every single byte must be a token, or a piece could be left unencodable.
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    if (t->rank_of(&byte, 1) == kNoRank) die("vocabulary lacks a single-byte token");
  }

  int error = 0;
  PCRE2_SIZE offset = 0;
  t->pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSplitPattern.data()),
                             kSplitPattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (t->pattern == nullptr) die("split pattern does not compile");
  // Without JIT (not built in, or refused by the platform) the interpreter
  // gives the same pieces, only slower.
  t->jit = pcre2_jit_compile(t->pattern, PCRE2_JIT_COMPLETE) == 0;
  return t;
}

// Rank-ordered merging of one piece that is not itself a token. Calls
// emit(begin, end) for each resulting token, left to right.
template <class Emit>
void merge_small(const Cl100kEncoder::Tables& t, const unsigned char* p, std::size_t n,
                 Emit&& emit) {
  struct Part {
    std::uint32_t begin;
    Rank rank;  // rank of this part merged with the next one
  };
  std::array<Part, kSmallPiece + 1> parts;
  std::size_t count = n + 1;  // the last entry only marks the end
  for (std::size_t i = 0; i + 1 < n; ++i) {
    parts[i] = {static_cast<std::uint32_t>(i), t.pair_rank[(std::size_t{p[i]} << 8) | p[i + 1]]};
  }
  parts[n - 1] = {static_cast<std::uint32_t>(n - 1), kNoRank};
  parts[n] = {static_cast<std::uint32_t>(n), kNoRank};
  auto merged_rank = [&](std::size_t i) {
    if (i + 2 >= count) return kNoRank;
    return t.rank_of(p + parts[i].begin, parts[i + 2].begin - parts[i].begin);
  };
  for (;;) {
    Rank best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNoRank) break;
    std::memmove(&parts[at + 1], &parts[at + 2], (count - at - 2) * sizeof(Part));
    --count;
    parts[at].rank = merged_rank(at);
    if (at > 0) parts[at - 1].rank = merged_rank(at - 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) emit(parts[i].begin, parts[i + 1].begin);
}

// The same merge order as merge_small (lowest rank first, leftmost on ties) on
// a linked list of parts with a heap of candidate pairs: O(n log n). Stale
// candidates are recognised by the end they recorded.
template <class Index>
struct Candidate {
  Rank rank;
  Index begin;
  Index end;
  bool operator>(const Candidate& o) const {
    return rank != o.rank ? rank > o.rank : begin > o.begin;
  }
};

// Candidate storage on the stack for pieces of up to kMediumPiece bytes. The
// heap never holds more than 3n candidates: n - 1 at the start and at most two
// more per merge, of which there are at most n - 1.
template <class T, std::size_t kCapacity>
class FixedVector {
 public:
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + size_; }
  bool empty() const { return size_ == 0; }
  T& back() { return items_[size_ - 1]; }
  void push_back(const T& item) { items_[size_++] = item; }
  void pop_back() { --size_; }

 private:
  std::array<T, kCapacity> items_;
  std::size_t size_ = 0;
};

// next[i] is the begin of the part after the part at i, or 0 when no part
// begins at i any more (no part can follow at offset 0). next and prev hold
// n + 1 entries; heap is empty and must take 3n candidates.
template <class Index, class Heap, class Emit>
void merge_heap(const Cl100kEncoder::Tables& t, const unsigned char* p, std::size_t n, Index* next,
                Index* prev, Heap& heap, Emit&& emit) {
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<Index>(i + 1);
    prev[i] = static_cast<Index>(i == 0 ? 0 : i - 1);
  }
  next[n] = static_cast<Index>(n);
  prev[n] = static_cast<Index>(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Rank r = t.pair_rank[(std::size_t{p[i]} << 8) | p[i + 1]];
    if (r != kNoRank) heap.push_back({r, static_cast<Index>(i), static_cast<Index>(i + 2)});
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>{});
  auto push = [&](std::size_t begin) {
    const std::size_t mid = next[begin];
    if (mid >= n) return;
    const std::size_t end = next[mid];
    const Rank r = t.rank_of(p + begin, end - begin);
    if (r == kNoRank) return;
    heap.push_back({r, static_cast<Index>(begin), static_cast<Index>(end)});
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    const Candidate<Index> c = heap.back();
    heap.pop_back();
    const std::size_t mid = next[c.begin];
    if (mid == 0 || mid >= n || next[mid] != c.end) continue;  // stale
    next[c.begin] = c.end;
    next[mid] = 0;
    prev[c.end] = c.begin;
    push(c.begin);
    if (c.begin > 0) push(prev[c.begin]);
  }
  for (std::size_t i = 0; i < n; i = next[i]) emit(i, next[i]);
}

template <class Index, class Emit>
void merge_heap_allocated(const Cl100kEncoder::Tables& t, const unsigned char* p, std::size_t n,
                          Emit&& emit) {
  std::vector<Index> next(n + 1), prev(n + 1);
  std::vector<Candidate<Index>> heap;
  heap.reserve(n);
  merge_heap(t, p, n, next.data(), prev.data(), heap, emit);
}

template <class Emit>
void encode_piece(const Cl100kEncoder::Tables& t, const unsigned char* p, std::size_t n,
                  Emit&& emit) {
  if (n <= kSmallPiece) {
    merge_small(t, p, n, emit);
  } else if (n <= kMediumPiece) {
    std::array<std::uint16_t, kMediumPiece + 1> next, prev;
    FixedVector<Candidate<std::uint16_t>, 3 * kMediumPiece> heap;
    merge_heap(t, p, n, next.data(), prev.data(), heap, emit);
  } else if (n < std::numeric_limits<std::uint32_t>::max()) {
    merge_heap_allocated<std::uint32_t>(t, p, n, emit);
  } else {
    merge_heap_allocated<std::uint64_t>(t, p, n, emit);
  }
}

// A piece that is not itself a token, cut where no token can cross it (see
// no_token_across) and merged part by part. A run of CJK letters is one long
// piece; cut, its parts are mostly one character each, a token or a few bytes
// to merge, instead of one long merge with a lookup for every pair it tries.
// With cut = false the piece is merged whole, for the tests that compare the
// two.
template <class Emit>
void encode_cut_piece(const Cl100kEncoder::Tables& t, const unsigned char* p, std::size_t n,
                      bool cut, Emit&& emit) {
  std::size_t from = 0;
  auto part = [&](std::size_t end) {
    const std::size_t shift = from;
    if (end - from == 1 || t.rank_of(p + from, end - from) != kNoRank) {
      emit(from, end);
    } else {
      encode_piece(t, p + from, end - from,
                   [&](std::size_t b, std::size_t e) { emit(shift + b, shift + e); });
    }
    from = end;
  };
  for (std::size_t k = 1; cut && k < n; ++k) {
    if (Cl100kEncoder::Tables::before_wide_character(p[k - 1], p[k]) &&
        t.no_token_across(p, n, k)) {
      part(k);
    }
  }
  if (from == 0) return encode_piece(t, p, n, emit);
  part(n);
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Splits one stretch of ordinary text (no special tokens) with the pattern and
// calls on_piece(begin, length) for each piece. The stretch is the whole
// subject, so the pattern's look-ahead does not see past it, as when tiktoken
// matches the text between two special tokens.
template <class OnPiece>
void split_ordinary(const Cl100kEncoder::Tables& t, pcre2_match_data* match, const unsigned char* p,
                    std::size_t n, OnPiece&& on_piece) {
  std::size_t offset = 0;
  while (offset < n) {
    // The whole text was checked (or repaired) once; a check per match would
    // rescan the rest of the subject every time, quadratic in the text.
    int rc = PCRE2_ERROR_JIT_BADOPTION;
    if (t.jit) rc = pcre2_jit_match(t.pattern, p, n, offset, PCRE2_NO_UTF_CHECK, match, nullptr);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
      // No JIT, or it ran out of its stack: the interpreter keeps its
      // backtracking state on the heap.
      rc = pcre2_match(t.pattern, p, n, offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, match, nullptr);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) {
      // Out of matching resources even so: the rest of the stretch is encoded
      // as one piece rather than dropped (the pattern matches everywhere).
      on_piece(offset, n - offset);
      return;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
    const std::size_t begin = ov[0], end = ov[1];
    if (end > begin) {
      on_piece(begin, end - begin);
      offset = end;
    } else {
      // The pattern has no empty alternative; step over one character anyway
      // so a surprise can never loop.
      offset = begin + text::decode_utf8(p + begin, n - begin).length;
    }
  }
}

// Runs the whole encoding: on_token(rank or kNoRank with span) is called for
// each token. Counting passes a sink that ignores the spans. cut as for
// encode_cut_piece.
template <class OnToken>
void encode_text(const Cl100kEncoder::Tables& t, std::string_view text, bool cut,
                 OnToken&& on_token) {
  if (text.empty()) return;
  std::string repaired;
  if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create(1, nullptr));
  if (!match) die("out of memory for match data");
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());

  auto ordinary = [&](std::size_t from, std::size_t to) {
    const unsigned char* p = base + from;
    split_ordinary(t, match.get(), p, to - from, [&](std::size_t begin, std::size_t len) {
      const unsigned char* piece = p + begin;
      if (len == 1) return on_token(t, piece, std::size_t{1}, kNoRank);
      const Rank whole = t.rank_of(piece, len);
      if (whole != kNoRank) return on_token(t, piece, len, whole);
      encode_cut_piece(t, piece, len, cut, [&](std::size_t b, std::size_t e) {
        on_token(t, piece + b, e - b, kNoRank);
      });
    });
  };

  std::size_t pos = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t at = text.find("<|", search);
    if (at == std::string_view::npos) break;
    const SpecialToken* found = nullptr;
    for (const SpecialToken& s : kSpecialTokens) {
      if (text.compare(at, s.text.size(), s.text) == 0) {
        found = &s;
        break;
      }
    }
    if (found == nullptr) {
      search = at + 1;
      continue;
    }
    if (at > pos) ordinary(pos, at);
    on_token(t, base + at, found->text.size(), found->rank);
    pos = search = at + found->text.size();
  }
  if (pos < text.size()) ordinary(pos, text.size());
}

}  // namespace

Cl100kEncoder::Cl100kEncoder(std::unique_ptr<const Tables> tables) : tables_(std::move(tables)) {}
Cl100kEncoder::~Cl100kEncoder() = default;

const Cl100kEncoder& Cl100kEncoder::shared() {
  // A function-local static is initialised exactly once; concurrent first
  // callers block until it is done. Never destroyed, so counting during
  // process exit stays safe.
  static const Cl100kEncoder* const encoder = new Cl100kEncoder(build_tables());
  return *encoder;
}

std::size_t Cl100kEncoder::count_tokens(std::string_view text) const {
  std::size_t count = 0;
  encode_text(*tables_, text, true,
              [&](const Tables&, const unsigned char*, std::size_t, Rank) { ++count; });
  return count;
}

std::vector<std::uint32_t> Cl100kEncoder::encode(std::string_view text) const {
  return encode_cutting(text, true);
}

std::vector<std::uint32_t> Cl100kEncoder::encode_cutting(std::string_view text, bool cut) const {
  std::vector<std::uint32_t> ids;
  encode_text(*tables_, text, cut,
              [&](const Tables& t, const unsigned char* p, std::size_t n, Rank known) {
                ids.push_back(known != kNoRank ? known : t.rank_of(p, n));
              });
  return ids;
}

}  // namespace korvend::core
