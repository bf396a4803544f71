// Plain lines on standard output or error: the daemon's progress lines and
// the failures of background steps, outside the structured log.
//
// Thread-safe: each line goes out in one write and is flushed at once.
#pragma once

#include <cstdio>
#include <string_view>

namespace korvend {

// Writes `text` and a newline to `stream`, then flushes it.
void print_plain_line(std::FILE* stream, std::string_view text);

}  // namespace korvend
