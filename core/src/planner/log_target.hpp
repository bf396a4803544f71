// The log target of the planner's records (spans and warnings).
#pragma once

namespace korvend::planner {

inline constexpr char kLogTarget[] = "korvend_core::llm";

}  // namespace korvend::planner
