/*
 * Builds the benchmark text in memory from one seeded generator. Four makers write prose, source
 * code, CJK text and numeric rows, each appending random units until its size target is reached.
 * They share the same generator in turn, so an extra draw anywhere, even in a helper, changes the
 * text that follows it in its own section and in the later ones. The finished sections are then
 * cut at line ends and dealt out in rounds as messages, which joined together form the last
 * section.
 */
#include "bench/bench_corpus.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace korvend::bench {
namespace {

// splitmix64: tiny, fast and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state only advances by a fixed step, wrapping at 64 bits; the mixing works on the copy `z`
  // and is never written back.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. `n` must not be zero, since the remainder would be undefined.
  std::size_t below(std::size_t n) { return next() % n; }
  // Uses up one draw whatever the answer, so changing a percentage keeps this call's own draw
  // count; 0 is never true and 100 always is.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class Container>
  const auto& pick(const Container& c) {
    // The container must not be empty. The result refers into it, so a temporary container is good
    // only until the end of the calling expression.
    return c[below(c.size())];
  }

 private:
  std::uint64_t state_;
};

// Common English words plus some of the daemon's own domain.
constexpr std::string_view kWordList =
    "the of and to in is was for that with as on by at from this be are have not but "
    "had they which or an were her their there been one all would when will who more "
    "if no out so said what up about into than them can only other new some could "
    "time these two may then first any like our over even most made after also many "
    "before must through back years where much your way well down should because "
    "each just people how too little state good very make world still own see work "
    "long get here between both life being under never day same another know while "
    "last might great old year off come since against go right used take three "
    "market portfolio volatility settlement exchange liquidity order position "
    "strategy analysis quarterly earnings revenue risk hedge futures options "
    "dividend yield benchmark inventory throughput latency agent session memory "
    "research evaluation schedule daemon network protocol question answer "
    "unbelievably notwithstanding characteristically nevertheless";

// The pieces are views into `list`, whose characters must outlive them; the callers here pass
// string literals. Words must be separated by single spaces: a doubled space would yield an empty
// word, while one trailing space adds nothing.
std::vector<std::string_view> split_words(std::string_view list) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    out.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Filled during static initialization, so the makers must not run before that is done.
const std::vector<std::string_view> kWords = split_words(kWordList);

const std::vector<std::string_view> kContractions = split_words(
    "don't it's we'll they're I've she'd I'm won't can't you'd isn't that's There's We're YOU'LL "
    "wasn't");

const std::vector<std::string_view> kNames = split_words(
    "Alice Bernard Chen Dmitri Élodie Fatima Gómez Hiroshi Ingrid Jürgen Kowalski Lindqvist");

// Changes only an ASCII a-z first byte, so digits and the multi-byte "É" of "Élodie" pass through
// whole.
std::string capitalized(std::string_view word) {
  std::string s(word);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// `size` is a minimum: it is tested only between paragraphs, so the last one is finished and the
// text runs over a little.
std::string make_prose(Random& r, std::size_t size) {
  std::string out;
  while (out.size() < size) {
    const std::size_t sentences = 3 + r.below(5);
    for (std::size_t s = 0; s < sentences; ++s) {
      const std::size_t words = 6 + r.below(15);
      for (std::size_t w = 0; w < words; ++w) {
        std::string word;
        // Each test sees only what the earlier ones left: 6% contractions, then 4% of the other
        // 94% (about 3.8%) names, about 2.7% numbers, and some 87.5% plain words.
        if (r.chance(6)) {
          word = std::string(r.pick(kContractions));
        } else if (r.chance(4)) {
          word = std::string(r.pick(kNames));
        } else if (r.chance(3)) {
          word = std::to_string(r.below(2000));
        } else {
          word = std::string(r.pick(kWords));
        }
        // Must come before the quoting below, or the first byte would be the quote mark and the
        // word would stay in lower case.
        if (w == 0) word = capitalized(word);
        if (w > 0) out += ' ';
        if (r.chance(2)) word = "\"" + word + "\"";
        out += word;
        // The last word gets no comma or semicolon, because the sentence's end mark follows it
        // directly.
        if (w + 1 < words && r.chance(8)) out += r.chance(80) ? "," : ";";
      }
      // The repeated "." makes half of the sentences end in a full stop.
      out += r.pick(std::array<std::string_view, 6>{".", ".", ".", "?", "!", "..."});
      if (s + 1 < sentences) out += r.chance(10) ? "  " : " ";
    }
    // The only line breaks in prose are these, so a paragraph is the smallest unit that cut() can
    // separate.
    out += r.chance(85) ? "\n\n" : "\n";
  }
  return out;
}

// Both words are drawn even when the second goes unused. "market" and "order" give market_order,
// marketOrder or just market; the result may also be a keyword such as "for", as the code only has
// to look like source.
std::string identifier(Random& r) {
  std::string a(r.pick(kWords)), b(r.pick(kWords));
  switch (r.below(3)) {
    case 0:
      return a + "_" + b;
    case 1:
      return a + capitalized(b);
    default:
      return a;
  }
}

std::string make_code(Random& r, std::size_t size) {
  std::string out;
  while (out.size() < size) {
    if (r.chance(50)) {
      // A C++-style function.
      const std::string fn = identifier(r);
      out += fmt::format("// {} the {} of each {}.\n", capitalized(r.pick(kWords)), r.pick(kWords),
                         r.pick(kWords));
      out += fmt::format("static int {}(const std::vector<int>& {}, int {}) {{\n", fn,
                         identifier(r), identifier(r));
      const std::size_t lines = 3 + r.below(8);
      for (std::size_t i = 0; i < lines; ++i) {
        const std::string v = identifier(r);
        switch (r.below(4)) {
          case 0:
            out += fmt::format("    int {} = {} * {} + 0x{:x};\n", v, identifier(r), r.below(1000),
                               r.below(65536));
            break;
          case 1:
            out += fmt::format("    if ({} >= {}) {{\n        return {};\n    }}\n", v,
                               r.below(100), identifier(r));
            break;
          case 2:
            out += fmt::format("    for (std::size_t i = 0; i < {}.size(); ++i) {}[i] += {};\n", v,
                               v, r.below(10));
            break;
          default:
            out += fmt::format("    log(\"{} {} failed: %d\", {});  // {}\n", r.pick(kWords),
                               r.pick(kWords), v, r.pick(kWords));
        }
      }
      out += "    return 0;\n}\n\n";
    } else {
      // A Python-style function, tab-indented now and then.
      const std::string indent = r.chance(20) ? "\t" : "    ";
      out += fmt::format("def {}({}, {}={}):\n", identifier(r), identifier(r), identifier(r),
                         r.below(50));
      out += fmt::format("{}\"\"\"{} {} {}.\"\"\"\n", indent, capitalized(r.pick(kWords)),
                         r.pick(kWords), r.pick(kWords));
      const std::size_t lines = 2 + r.below(6);
      for (std::size_t i = 0; i < lines; ++i) {
        switch (r.below(3)) {
          case 0:
            out += fmt::format("{}{} = [x ** {} for x in range({})]\n", indent, identifier(r),
                               r.below(4), r.below(100));
            break;
          case 1:
            // In the format string doubled braces print one brace, so `{{{}}}` puts an identifier
            // inside literal braces, as in f"risk {order}".
            out += fmt::format("{}if not {}:\n{}{}raise ValueError(f\"{} {{{}}}\")\n", indent,
                               identifier(r), indent, indent, r.pick(kWords), identifier(r));
            break;
          default:
            out += fmt::format("{}{}[\"{}\"] = {}.{}({:.3f})\n", indent, identifier(r),
                               r.pick(kWords), identifier(r), identifier(r),
                               static_cast<double>(r.below(1000000)) / 1000.0);
        }
      }
      out += fmt::format("{}return {}\n\n\n", indent, identifier(r));
    }
  }
  return out;
}

// Takes the length of each character from its lead byte, so `s` must be valid UTF-8 and start on a
// character. "的" begins with 0xE7, which is below 0xF0, and so takes 3 bytes. The results are
// views into `s`.
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string make_cjk(Random& r, std::size_t size) {
  const auto hanzi = code_points(
      "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对"
      "着"
      "事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又"
      "定"
      "见只主没公从知全工己使理物本因开外头等力现被市场价格交易风险投资收益股票基金债券利率汇率银"
      "行");
  const auto kana = code_points(
      "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをん"
      "アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモラリルレロン");
  const auto hangul =
      code_points("가나다라마바사아자차카타파하한국어시장가격거래위험투자수익은는이가을를에서");
  const auto punct = code_points("，。、：；！？「」（）");
  std::string out;
  while (out.size() < size) {
    const std::size_t kind = r.below(10);
    // Of the ten kinds, 0-5 are hanzi, 6-8 kana and 9 hangul: 60, 30 and 10 percent of the
    // sentences.
    const auto& pool = kind < 6 ? hanzi : kind < 9 ? kana : hangul;
    const std::size_t chars = 10 + r.below(60);
    for (std::size_t i = 0; i < chars; ++i) {
      out += r.pick(pool);
      if (kind == 9 && r.chance(25)) out += ' ';  // Korean separates words
      if (r.chance(7)) out += r.pick(punct);
      if (r.chance(2)) out += fmt::format("{}", r.below(10000));
      if (r.chance(1)) out += std::string(r.pick(kWords));
    }
    out += kind < 9 ? "。" : ".";
    // These breaks are what cut() needs; without them the whole section would become a single
    // message.
    out += r.chance(30) ? "\n" : "";
  }
  return out;
}

std::string make_numbers(Random& r, std::size_t size) {
  std::string out = "date,time,symbol,price,change,volume,id\n";
  while (out.size() < size) {
    if (r.chance(85)) {
      // Days stop at 28 so that the date exists in every month. The mask keeps the id to 32 bits,
      // exactly eight hex digits.
      out += fmt::format(
          "{:04}-{:02}-{:02},{:02}:{:02}:{:02}.{:03},{},{}.{:02},{}{}.{:02}%,{},0x{:08x}\n",
          2000 + r.below(30), 1 + r.below(12), 1 + r.below(28), r.below(24), r.below(60),
          r.below(60), r.below(1000), capitalized(r.pick(kWords)).substr(0, 4), r.below(100000),
          r.below(100), r.chance(50) ? "-" : "+", r.below(20), r.below(100), r.below(100000000),
          r.next() & 0xFFFFFFFF);
    } else {
      out += "[";
      const std::size_t n = 4 + r.below(12);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        // Spreads values from -100000 to about 152557, so signs and fractions both occur; a draw
        // of 7919 gives 1 - 100000 = -99999.
        out += fmt::format("{:.6g}", static_cast<double>(r.next() % 2000000000) / 7919.0 - 1e5);
      }
      out += "]\n";
    }
  }
  return out;
}

// Cuts text into pieces of at least `size` bytes, ending at line ends, so no
// piece splits a character.
std::vector<std::string> cut(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The search for a line end starts `size` bytes on, and the rest is taken whole when none is
    // left. With size 4, "ab\ncdef\ngh" gives "ab\ncdef\n" and then "gh", so the last piece may be
    // shorter. The pieces joined give back the text.
    std::size_t end = std::min(text.size(), pos + size);
    if (end < text.size()) {
      const std::size_t nl = text.find('\n', end);
      end = nl == std::string::npos ? text.size() : nl + 1;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace

Corpus make_corpus() {
  Random r(20261214);
  Corpus corpus;
  // The order of these four calls is part of the result, as each continues the generator where the
  // one before stopped.
  corpus.sections.push_back({"prose", make_prose(r, 1600 * 1024)});
  corpus.sections.push_back({"code", make_code(r, 1200 * 1024)});
  corpus.sections.push_back({"cjk", make_cjk(r, 700 * 1024)});
  corpus.sections.push_back({"numbers", make_numbers(r, 600 * 1024)});

  std::vector<std::vector<std::string>> pieces;
  // Runs before "mixed" is added, so only the four generated sections are cut.
  for (const CorpusSection& s : corpus.sections) pieces.push_back(cut(s.text, 2048));
  std::string mixed;
  // Round i takes piece i of each section that still has one and stops at the first round that
  // adds nothing. Piece counts of 3, 2, 1 and 1 give rounds of four, two and one messages, so the
  // tail comes from the longer sections alone.
  for (std::size_t i = 0;; ++i) {
    bool any = false;
    for (const auto& p : pieces) {
      if (i < p.size()) {
        corpus.messages.push_back(p[i]);
        mixed += p[i];
        any = true;
      }
    }
    if (!any) break;
  }
  corpus.sections.push_back({"mixed", std::move(mixed)});
  return corpus;
}

}  // namespace korvend::bench
