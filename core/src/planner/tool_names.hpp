// ToolNameMap: the safe tool names a model is shown for one planner request,
// each mapped back to the capability's own tool name.
//
// Names are made from the capabilities in request order: every character
// that is not an ASCII letter, digit or "-" becomes "_", runs of "_" shrink
// to one, "_" is trimmed from both ends, an empty result becomes "tool", and
// a name already given gets "_2", "_3", ... So every capability of the list
// gets a name of its own, even when two capabilities share one tool name.
//
// Plain value built for one request and dropped with it; not shared.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/records/capability.hpp"

namespace korvend::planner {

class ToolNameMap {
 public:
  // Gives `tool_name` a unique safe name, records it and returns it.
  const std::string& add(std::string_view tool_name);

  // The capability's tool name behind a safe name, or nullopt when the map
  // has no such key.
  std::optional<std::string_view> tool_name_for(std::string_view key) const;

  // The safe name given to the position-th added tool name.
  const std::string& key_at(std::size_t position) const { return keys_[position]; }
  std::size_t size() const { return keys_.size(); }

  bool operator==(const ToolNameMap&) const = default;

 private:
  std::vector<std::string> keys_;                          // in the order added
  std::map<std::string, std::string, std::less<>> tools_;  // key -> tool name
};

// The safe form of one tool name, before it is made unique.
std::string sanitize_tool_name(std::string_view tool_name);

// One safe name per capability, in list order.
ToolNameMap sanitize_planner_tool_names(const std::vector<records::Capability>& capabilities);

// The first key (in the order added) that maps to `tool_name`, else
// `tool_name` itself.
std::string sanitized_tool_name(const ToolNameMap& map, std::string_view tool_name);

}  // namespace korvend::planner
