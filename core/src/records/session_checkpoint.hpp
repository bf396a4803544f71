// The compacted state of a session, stored as compact JSON text in the
// `checkpoint_json` column of `checkpoints`.
//
// Plain value; the functions are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_record.hpp"

namespace korvend::records {

struct SessionCheckpoint {
  std::string goal;
  std::vector<std::string> done;
  std::vector<std::string> pending;
  std::vector<std::string> key_facts;
  std::vector<std::string> active_symbols;

  bool operator==(const SessionCheckpoint&) const = default;
};
constexpr auto json_record(json::Tag<SessionCheckpoint>) {
  using C = SessionCheckpoint;
  return json::record<C>("SessionCheckpoint", json::required("goal", &C::goal),
                         json::defaulted("done", &C::done), json::defaulted("pending", &C::pending),
                         json::defaulted("key_facts", &C::key_facts),
                         json::defaulted("active_symbols", &C::active_symbols));
}

// Compact text, all five keys in declaration order.
std::string session_checkpoint_to_text(const SessionCheckpoint& checkpoint);

// Reads stored checkpoint text; the error is the JSON reader's.
json::ReadResult<SessionCheckpoint> session_checkpoint_from_text(std::string_view text);

}  // namespace korvend::records
