#include "core/src/tokens/token_counter.hpp"

#include "base/src/text.hpp"
#include "core/src/tokens/cl100k_encoder.hpp"

namespace korvend::core {
namespace {

// Characters at and above U+2E80 (CJK and the scripts after it) count one
// token each.
constexpr char32_t kFirstWideCharacter = 0x2E80;

// Every white-space-separated word counts one token per started group of four
// characters; each wide character counts one; nothing counts less than one.
class HeuristicCounter final : public TokenCounter {
 public:
  std::size_t count_tokens(std::string_view text) const override {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t total = 0;
    std::size_t run = 0;
    auto flush = [&] {
      total += (run + 3) / 4;
      run = 0;
    };
    std::size_t i = 0;
    while (i < n) {
      const unsigned char b = p[i];
      if (b < 0x80) {
        // Vertical tab is not white space here.
        if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
          flush();
        } else {
          ++run;
        }
        ++i;
        continue;
      }
      const text::Decoded step = text::decode_utf8(p + i, n - i);
      if (step.value >= kFirstWideCharacter) {
        flush();
        ++total;
      } else {
        ++run;
      }
      i += step.length;
    }
    flush();
    return total == 0 ? 1 : total;
  }
};

class Cl100kBaseCounter final : public TokenCounter {
 public:
  explicit Cl100kBaseCounter(const Cl100kEncoder& encoder) : encoder_(encoder) {}
  std::size_t count_tokens(std::string_view text) const override {
    return encoder_.count_tokens(text);
  }

 private:
  const Cl100kEncoder& encoder_;
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const TokenCounter> make_token_counter(std::string_view setting) {
  if (equals_ignoring_ascii_case(setting, "heuristic")) {
    static const auto* const heuristic =
        new std::shared_ptr<const TokenCounter>(std::make_shared<HeuristicCounter>());
    return *heuristic;
  }
  // Both statics are built once, under the guard of function-local statics.
  static const auto* const cl100k = new std::shared_ptr<const TokenCounter>(
      std::make_shared<Cl100kBaseCounter>(Cl100kEncoder::shared()));
  return *cl100k;
}

}  // namespace korvend::core
