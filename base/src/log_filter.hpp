// Log levels and the directive filter that decides which records are written.
//
// A Filter is an immutable value: safe to share between threads once built.
// Directives are comma-separated; each is `target=level` or a bare `level`
// (trace, debug, info, warn, error, off; any case). A target directive
// applies to events whose target equals it or begins with it followed by
// "::"; the longest matching target wins, else the bare level applies, and
// with no bare level nothing else passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace korvend::log {

enum class Level { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

class Filter {
 public:
  static constexpr std::string_view kDefaultDirectives =
      "korvend_core=info,korvend_daemon=info,korvend_mcp=info,warn";

  // A filter that lets nothing through.
  Filter() = default;

  // Parses directives; fails on the first one that does not parse. Empty
  // directives (nothing between two commas) are ignored, so an empty text
  // gives a filter that lets nothing through.
  static Result<Filter> parse(std::string_view directives);

  // The filter of kDefaultDirectives.
  static Filter default_filter();

  // The filter for the log-filter variable's value: unset (nullopt), not
  // valid UTF-8, or any directive unparsable gives the default filter.
  static Filter from_variable(const std::optional<std::string>& value);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level that any target could pass, or nullopt when the
  // filter lets nothing through. Lets callers reject records cheaply.
  std::optional<Level> most_verbose() const;

 private:
  // Numeric form of a level directive: an event passes when its level is at
  // least the threshold; kOff is above every level.
  static constexpr int kOff = 5;
  struct Directive {
    std::string target;
    int threshold;
  };
  std::vector<Directive> targets_;
  int bare_threshold_ = kOff;
};

}  // namespace korvend::log
