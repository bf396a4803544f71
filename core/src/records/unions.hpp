// The tagged configuration unions: the history filter of a handoff transfer
// and the schedule of a loop trigger, and their tag matchers (the action of a
// user hook is declared with the agent settings, core/src/settings/).
//
// Each union is read from one object whose tag member names the kind (or
// from an array led by the tag); see json::tagged_union. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json_record.hpp"

namespace korvend::records {

// ---- HistoryFilter: which history a handoff transfer passes on; only read.

struct HistoryNone {
  bool operator==(const HistoryNone&) const = default;
};
constexpr auto json_record(json::Tag<HistoryNone>) {
  return json::record<HistoryNone>("HistoryFilter::None");
}

struct HistorySummary {
  bool operator==(const HistorySummary&) const = default;
};
constexpr auto json_record(json::Tag<HistorySummary>) {
  return json::record<HistorySummary>("HistoryFilter::Summary");
}

struct HistoryTagged {
  std::vector<std::string> tags;
  bool operator==(const HistoryTagged&) const = default;
};
constexpr auto json_record(json::Tag<HistoryTagged>) {
  return json::record<HistoryTagged>("HistoryFilter::Tagged",
                                     json::required("tags", &HistoryTagged::tags));
}

struct HistoryFull {
  bool operator==(const HistoryFull&) const = default;
};
constexpr auto json_record(json::Tag<HistoryFull>) {
  return json::record<HistoryFull>("HistoryFilter::Full");
}

// Tag member `kind`: "none", "summary", "tagged" or "full".
using HistoryFilter = std::variant<HistoryNone, HistorySummary, HistoryTagged, HistoryFull>;
constexpr auto json_union(json::Tag<HistoryFilter>) {
  return json::tagged_union<HistoryFilter>("HistoryFilter", "kind", "none", "summary", "tagged",
                                           "full");
}

// ---- LoopSchedule: when a loop trigger fires.

// Every `secs` seconds.
struct IntervalSchedule {
  std::uint64_t secs = 0;
  bool operator==(const IntervalSchedule&) const = default;
};
constexpr auto json_record(json::Tag<IntervalSchedule>) {
  return json::record<IntervalSchedule>("LoopSchedule::Interval",
                                        json::required("secs", &IntervalSchedule::secs));
}

// Daily at a local time. Reading checks only that the numbers fit a byte;
// whether they make a time of day is the loop routes' test.
struct ClockSchedule {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool operator==(const ClockSchedule&) const = default;
};
constexpr auto json_record(json::Tag<ClockSchedule>) {
  return json::record<ClockSchedule>("LoopSchedule::Clock",
                                     json::required("hour", &ClockSchedule::hour),
                                     json::required("minute", &ClockSchedule::minute));
}

// Never due by schedule; fired only on request.
struct ManualSchedule {
  bool operator==(const ManualSchedule&) const = default;
};
constexpr auto json_record(json::Tag<ManualSchedule>) {
  return json::record<ManualSchedule>("LoopSchedule::Manual");
}

// Tag member `kind`: "interval", "clock" or "manual".
using LoopSchedule = std::variant<IntervalSchedule, ClockSchedule, ManualSchedule>;
constexpr auto json_union(json::Tag<LoopSchedule>) {
  return json::tagged_union<LoopSchedule>("LoopSchedule", "kind", "interval", "clock", "manual");
}

// ---- tag matchers: the index of the named kind's alternative in its
// variant, or the unlisted-tag error ("unknown variant `{}`, expected ...").

inline json::ReadResult<std::size_t> match_history_filter_tag(std::string_view tag) {
  return json::match_union_kind<HistoryFilter>(tag);
}
inline json::ReadResult<std::size_t> match_loop_schedule_tag(std::string_view tag) {
  return json::match_union_kind<LoopSchedule>(tag);
}

}  // namespace korvend::records
