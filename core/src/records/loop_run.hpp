// The record of one run of a loop trigger, kept by the loop manager and
// shown by the loop-run routes as a dynamic value (keys sorted, every key
// present, null for a run still going).
//
// Plain value; the writer is pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/json_record.hpp"

namespace korvend::records {

enum class LoopRunStatus { kRunning, kDone, kFailed };
constexpr auto json_enum(json::Tag<LoopRunStatus>) {
  return json::enum_names<LoopRunStatus>("running", "done", "failed");
}

struct LoopRunRecord {
  std::string id{};
  std::string trigger_id{};
  std::string trigger_label{};
  std::string session_id{};
  std::uint64_t started_ms = 0;
  std::optional<std::uint64_t> finished_ms{};  // none while running
  LoopRunStatus status = LoopRunStatus::kRunning;
  std::optional<std::string> result_summary{};
  // A record of the ended run that could not be stored: "<what> could not be
  // stored: <reason>" (the run's dashboard alert).
  std::optional<std::string> missing_record{};

  bool operator==(const LoopRunRecord&) const = default;
};
constexpr auto json_record(json::Tag<LoopRunRecord>) {
  using R = LoopRunRecord;
  return json::record<R>(
      "LoopRunRecord", json::required("id", &R::id), json::required("trigger_id", &R::trigger_id),
      json::required("trigger_label", &R::trigger_label),
      json::required("session_id", &R::session_id), json::required("started_ms", &R::started_ms),
      json::defaulted("finished_ms", &R::finished_ms), json::required("status", &R::status),
      json::defaulted("result_summary", &R::result_summary),
      json::defaulted("missing_record", &R::missing_record));
}

nlohmann::json loop_run_to_value(const LoopRunRecord& run);

}  // namespace korvend::records
