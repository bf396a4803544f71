// Captures the structured log lines of in-process tests: while the object
// lives, records that pass the given filter go to memory instead of standard
// output. Header-only; one capture at a time (the logger is process-wide).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/log.hpp"

namespace korvend::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "korvend_daemon=debug") {
    log::set_filter(*log::Filter::parse(directives));
    log::set_line_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_line_writer(nullptr);
    log::set_filter(log::Filter::default_filter());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines that hold `text`, in order.
  std::vector<std::string> lines_with(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace korvend::testing
