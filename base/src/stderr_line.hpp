// One line on standard error, written with a single call so that lines of
// several threads never interleave.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korvend {

inline void print_stderr_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace korvend
