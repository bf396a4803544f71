/*
 * Turns directive text into numeric thresholds and compares a record's level with the threshold
 * that governs its target. Levels and thresholds share one integer scale, from trace at 0 to off
 * at 5, and a level passes when it is not below the threshold. Parsing stops at the first bad
 * directive and reports it, while from_variable drops that error and falls back to the defaults as
 * a whole.
 */
#include "base/src/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "base/src/text.hpp"

namespace korvend::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_threshold(std::string_view text) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  // The index is the result, so the order of kNames must follow the Level values, with `off`
  // landing on kOff. For example, `Warn` matches at index 3, the value of kWarn.
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (text.size() == kNames[i].size() &&
        std::equal(text.begin(), text.end(), kNames[i].begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

bool is_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// What follows the prefix must be empty or start with `::`, so `a` matches `a` and `a::b` but not
// `ab`.
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "ERROR";
}

Result<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    const size_t comma = directives.find(',');
    const std::string_view directive = trim_ascii(directives.substr(0, comma));
    if (!directive.empty()) {
      // Splits at the first `=`, so `a=info=debug` leaves `info=debug` as the level, which does
      // not parse.
      const size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        auto threshold = parse_threshold(directive);
        if (!threshold) return failf("invalid log directive `{}`", directive);
        filter.bare_threshold_ = *threshold;
      } else {
        const std::string_view target = trim_ascii(directive.substr(0, eq));
        auto threshold = parse_threshold(trim_ascii(directive.substr(eq + 1)));
        if (!is_target(target) || !threshold) return failf("invalid log directive `{}`", directive);
        filter.targets_.push_back({std::string(target), *threshold});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::default_filter() {
  auto filter = parse(kDefaultDirectives);
  return filter ? *filter : Filter();
}

Filter Filter::from_variable(const std::optional<std::string>& value) {
  if (!value || !text::is_valid_utf8(*value)) return default_filter();
  auto filter = parse(*value);
  return filter ? *filter : default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = bare_threshold_;
  size_t best = 0;
  bool matched = false;
  // A later directive for the same target overrides an earlier one.
  for (const Directive& d : targets_) {
    // Two matching directives of equal length name the same target, so `>=` is what lets the later
    // one win; `>` would keep the earlier.
    if (target_matches(d.target, target) && (!matched || d.target.size() >= best)) {
      matched = true;
      best = d.target.size();
      threshold = d.threshold;
    }
  }
  return static_cast<int>(level) >= threshold;
}

std::optional<Level> Filter::most_verbose() const {
  int lowest = bare_threshold_;
  for (const Directive& d : targets_) lowest = std::min(lowest, d.threshold);
  // kOff has no Level counterpart, so it must be caught before the cast.
  if (lowest >= kOff) return std::nullopt;
  return static_cast<Level>(lowest);
}

}  // namespace korvend::log
