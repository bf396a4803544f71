// The question a research run answers, as the run's caller hands it over.
// Plain value.
#pragma once

#include <optional>
#include <string>

namespace korvend::research {

struct ResearchRequest {
  std::string question{};       // as posted
  std::string scenario_hint{};  // possibly empty
  std::optional<std::string> run_id{};
};

}  // namespace korvend::research
