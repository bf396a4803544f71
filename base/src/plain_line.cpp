/*
 * Joins text and newline in one string, so stdio's per-call locking keeps concurrent lines whole.
 */
#include "base/src/plain_line.hpp"

#include <string>

namespace korvend {

void print_plain_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace korvend
