// Token counting for context building and compaction.
//
// make_token_counter turns the agent setting `token_counter` into a counter:
// "heuristic" (ASCII letter case ignored, nothing trimmed) selects a character
// heuristic; every other value, the empty one included, selects the exact
// cl100k_base count. The returned handle is shared and reference-counted:
// clone it into as many tasks as needed. Both counters are immutable, so
// count_tokens may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace korvend::core {

// The name the settings use by default for the cl100k_base counter.
inline constexpr std::string_view kCl100kBaseCounterName = "cl100k_base";

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // Never fails. Text that is not well-formed UTF-8 is counted as if each
  // ill-formed subpart were U+FFFD. A count is never larger than the text's
  // bytes (every token stands for one byte of it at least), but for the
  // heuristic's 1 for the empty text.
  virtual std::size_t count_tokens(std::string_view text) const = 0;
};

// The first cl100k_base counter of the process builds the shared encoder from
// the embedded vocabulary; later calls only take another reference.
std::shared_ptr<const TokenCounter> make_token_counter(std::string_view setting);

}  // namespace korvend::core
