/*
 * Picks the capabilities that share the most keywords with a query. The query is lower-cased and
 * split into ASCII words and ideograph pairs, each capability is scored by the tokens found in its
 * name or description, and the best scorers are returned as copies. The coroutine runs the same
 * ranking, moving long lists off the calling thread.
 */
#include "core/src/chat/capability_ranking.hpp"

#include <algorithm>

#include "base/src/async/runtime.hpp"
#include "base/src/text.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::chat {

namespace {

bool is_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) ||
         (c >= 0x2B820 && c <= 0x2CEAF) || (c >= 0x2CEB0 && c <= 0x2EBEF) ||
         (c >= 0x30000 && c <= 0x3134F);
}

// Upper case is absent because the query is lower-cased first. Other letters, such as accented
// ones, end a word.
bool is_word_char(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// A token with an ideograph is worth 2: ideograph tokens are made of
// ideographs only, so a token that does not start with an ASCII byte is one.
unsigned token_weight(const std::string& token) {
  // Without the cast, a signed char would make UTF-8 lead bytes negative and weigh them as ASCII.
  // The token must not be empty, which the tokenizer ensures.
  return static_cast<unsigned char>(token.front()) < 0x80 ? 1 : 2;
}

}  // namespace

std::vector<std::string> capability_rank_tokens(std::string_view query) {
  std::string lowered = core::unicode_lower(query);
  std::vector<std::string> tokens;
  std::string word;
  std::vector<std::string> run;  // the ideographs of the current run, one per entry
  auto end_word = [&] {
    if (word.size() >= 3) tokens.push_back(word);
    word.clear();
  };
  auto end_run = [&] {
    if (run.size() == 1) tokens.push_back(run[0]);
    // Three ideographs ABC give AB and BC; runs of one or none skip this loop.
    for (std::size_t i = 1; i < run.size(); ++i) tokens.push_back(run[i - 1] + run[i]);
    run.clear();
  };
  std::string_view rest = lowered;
  while (!rest.empty()) {
    text::Decoded d = text::decode_utf8(rest);
    // A step of at least one byte keeps the loop moving on undecodable input, which becomes U+FFFD
    // and so acts as a separator.
    std::size_t length = std::max<std::size_t>(d.length, 1);
    char32_t c = d.valid ? d.value : U'\uFFFD';
    if (is_word_char(c)) {
      // Closing the other kind first keeps tokens in query order and means that `word` and `run`
      // are never both filled.
      end_run();
      word.push_back(static_cast<char>(c));
    } else if (is_ideograph(c)) {
      end_word();
      run.emplace_back(rest.substr(0, length));
    } else {
      end_word();
      end_run();
    }
    rest.remove_prefix(length);
  }
  end_word();
  end_run();
  return tokens;
}

std::vector<records::Capability> rank_capabilities(std::string_view query,
                                                   const std::vector<records::Capability>& list) {
  if (list.size() <= kMaxRankedCapabilities) return list;
  std::vector<std::string> tokens = capability_rank_tokens(query);
  std::vector<std::pair<unsigned, std::size_t>> scored;  // (score, catalog position)
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string name = core::unicode_lower(list[i].tool_name);
    std::string description = core::unicode_lower(list[i].description);
    unsigned score = 0;
    for (const std::string& token : tokens) {
      // This is a substring match, so "log" also hits "catalog". A token found in both texts
      // scores once, but a token repeated in the query scores each time.
      if (name.find(token) != std::string::npos || description.find(token) != std::string::npos) {
        score += token_weight(token);
      }
    }
    if (score > 0) scored.emplace_back(score, i);
  }
  if (scored.empty()) return list;
  // Only scores are compared; stability keeps equal ones in the ascending list order in which they
  // were added.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<records::Capability> out;
  // Capabilities without a match never fill up the result: 4 matches among 300 return 4.
  for (std::size_t i = 0; i < scored.size() && out.size() < kMaxRankedCapabilities; ++i) {
    out.push_back(list[scored[i].second]);
  }
  return out;
}

boost::asio::awaitable<std::vector<records::Capability>> rank_capabilities_off_serving_path(
    std::string query, const std::vector<records::Capability>& list) {
  if (list.size() <= kRankOnBlockingPoolAbove) co_return rank_capabilities(query, list);
  // Capturing by reference works because `query` lives in the coroutine frame across the
  // suspension; `list` belongs to the caller and must outlive the await.
  auto rank = [&query, &list] { return rank_capabilities(query, list); };
  co_return co_await run_blocking(rank);
}

}  // namespace korvend::chat
