// The state of a client host's workspace as the host reports it.
//
// `summary` and `refs` are the host's own JSON, held unchanged and never
// looked into here; written back, objects inside them come out with their
// keys sorted. Written directly (declaration order) inside the chat context,
// `refs` as null when none.
//
// Plain value owned by its holder.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json_record.hpp"

namespace korvend::records {

struct WorkspaceSnapshot {
  std::string host_id;
  std::string active_surface;
  std::vector<std::string> focused_symbols;
  nlohmann::json summary;  // required, but null is a value
  std::optional<nlohmann::json> refs;

  bool operator==(const WorkspaceSnapshot&) const = default;
};
constexpr auto json_record(json::Tag<WorkspaceSnapshot>) {
  using W = WorkspaceSnapshot;
  return json::record<W>("WorkspaceSnapshot", json::required("host_id", &W::host_id),
                         json::required("active_surface", &W::active_surface),
                         json::required("focused_symbols", &W::focused_symbols),
                         json::required("summary", &W::summary), json::defaulted("refs", &W::refs));
}

}  // namespace korvend::records
