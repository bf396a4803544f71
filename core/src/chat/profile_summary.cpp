#include "core/src/chat/profile_summary.hpp"

#include <fmt/format.h>

namespace korvend::chat {

std::vector<std::string> pattern_percent_lines(
    const std::vector<records::RuntimePattern>& patterns) {
  std::vector<std::string> out;
  for (const records::RuntimePattern& p : patterns) {
    if (p.confidence > 0.5)
      out.push_back(fmt::format("{} ({:.0f}%)", p.kind, p.confidence * 100.0));
  }
  return out;
}

}  // namespace korvend::chat
