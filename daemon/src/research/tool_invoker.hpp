// The research experts' tool invoker in the daemon: each call goes through
// execute_recorded_tool_call with the source "research", so it meets the
// kill switch and is audited like every tool call (its session id is the
// research run id). Holds a copy of the daemon state; shared read-only by
// one run.
//
// A call whose audit record could not be stored still gives its result to
// the expert (the tool ran); the run's MissingToolRecord keeps the first
// such record, and the run ends in error once its findings are sent.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/research/experts.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

class ChildCallsNoted;

// The first record of a run's tool calls that could not be stored
// (missing_record() text). Thread-safe: the experts' calls may run at once.
class MissingToolRecord {
 public:
  void note(std::string missing);
  std::optional<std::string> first() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;  // guarded by mu_
};

class ExecutorResearchToolInvoker final : public research::ResearchToolInvoker {
 public:
  // Each call is told to `noted` (when given) before its note is stored: a
  // run that cuts its experts short settles the calls they left out
  // (settle_cut_child_calls).
  ExecutorResearchToolInvoker(AppState state, std::shared_ptr<MissingToolRecord> missing,
                              std::shared_ptr<ChildCallsNoted> noted = nullptr)
      : state_(std::move(state)), missing_(std::move(missing)), noted_(std::move(noted)) {}

  // The call was allowed by the research tool filter, so it is handed over
  // with the decision allow.
  boost::asio::awaitable<Result<research::ResearchToolOutcome>> invoke_research_tool(
      research::ResearchToolCall call) const override;

 private:
  AppState state_;
  std::shared_ptr<MissingToolRecord> missing_;
  std::shared_ptr<ChildCallsNoted> noted_;
};

}  // namespace korvend::daemon
