/*
 * Renders an error and its causes as a list, a multi-line report or one line, and system error
 * numbers as text.
 */
#include "base/src/error.hpp"

#include <cstring>

namespace korvend {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::report() const {
  std::vector<std::string> all = chain();
  // chain() starts with this error itself, so the list is never empty.
  std::string out = all.front();
  if (all.size() == 2) {
    out += "\n\nCaused by:\n    " + all[1];
  } else if (all.size() > 2) {
    out += "\n\nCaused by:";
    // Numbering starts at 0 with the first cause, not the outer message.
    for (size_t i = 1; i < all.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, all[i]);
  }
  return out;
}

std::string Error::joined() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out += ": " + e->message();
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  // The returned pointer must be used, as this strerror_r may leave buf untouched.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace korvend
