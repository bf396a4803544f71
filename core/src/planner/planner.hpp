// The planning operations a session run asks of a model. Implemented by the
// provider client and by the fallback chain; shared between tasks through a
// std::shared_ptr, so implementations must be safe to call concurrently.
#pragma once

namespace korvend::planner {

class Planner {
 public:
  virtual ~Planner() = default;
};

}  // namespace korvend::planner
