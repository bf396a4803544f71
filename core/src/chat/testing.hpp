// Helpers for the chat tests: a scripted tool invoker, a scripted step
// planner and its steps, connector capabilities and a one-line rendering of
// an event. Only for *_test.cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/async/notifier.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/tool_invoker.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/planner/testing.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/session_message.hpp"

namespace korvend::chat::testing {

// Executes calls from a script per tool name; a tool without a scripted
// answer returns {"echo": args} with status ok.
class ScriptedInvoker final : public ChatToolInvoker {
 public:
  void add(const std::string& tool, Result<tools::ToolCallResult> answer) {
    std::lock_guard lock(mu_);
    answers_[tool].push_back(std::move(answer));
  }
  // Set: a call of this tool waits until another call has started.
  std::optional<std::string> waits_for_company;

  std::vector<tools::ToolCallRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const override {
    Result<tools::ToolCallResult> answer =
        tools::ToolCallResult{{{"echo", request.args}}, records::ToolResultStatus::kOk};
    bool wait = false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      wait = waits_for_company == request.tool_name;
      if (!wait) company_.notify_one();
      auto it = answers_.find(request.tool_name);
      if (it != answers_.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (wait) co_await company_.wait();
    co_return answer;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<tools::ToolCallRequest> requests_;
  mutable std::map<std::string, std::deque<Result<tools::ToolCallResult>>> answers_;
  mutable Notifier company_;
};

// Answers each step request with the next scripted step, streaming its text
// as one delta first.
class ScriptedPlanner final : public planner::Planner {
 public:
  void add(Result<planner::PlannerStep> step) { steps_.push_back(std::move(step)); }
  // Forgets the steps not asked for and the requests.
  void clear() {
    steps_.clear();
    requests.clear();
    offered.clear();
  }

  // The conversation of each request, in request order.
  std::vector<std::vector<SessionMessage>> requests;
  // The tool names each request offered, in request and offer order.
  std::vector<std::vector<std::string>> offered;
  // Called with the number of the request (from 1) as each one arrives.
  std::function<void(std::size_t)> on_request;
  // Awaited with that number after on_request, before the answer: a model
  // that takes its time, or never answers (until the request is cancelled).
  std::function<boost::asio::awaitable<void>(std::size_t)> before_answer;

  boost::asio::awaitable<Result<planner::PlanOutcome>> plan_json(
      planner::PlanRequest, planner::Capabilities) const override {
    co_return fail("not scripted");
  }
  boost::asio::awaitable<Result<planner::PlannerStep>> plan_step(
      planner::StepRequest, planner::Capabilities) const override {
    co_return fail("not scripted");
  }
  boost::asio::awaitable<Result<planner::PlannerStep>> plan_step_streaming(
      planner::StepRequest request, planner::Capabilities capabilities,
      planner::PlannerDeltaSink sink) const override {
    auto* self = const_cast<ScriptedPlanner*>(this);
    self->requests.push_back(request.conversation());
    std::vector<std::string>& offered_now = self->offered.emplace_back();
    for (const records::Capability& c : capabilities) offered_now.push_back(c.tool_name);
    const std::size_t number = self->requests.size();
    if (on_request) on_request(number);
    if (before_answer) co_await before_answer(number);
    if (self->steps_.empty()) co_return fail("planner script ran out");
    Result<planner::PlannerStep> step = std::move(self->steps_.front());
    self->steps_.pop_front();
    if (step && step->text && sink) sink(planner::TextDelta{*step->text});
    co_return step;
  }

 private:
  std::deque<Result<planner::PlannerStep>> steps_;
};

// A step that calls `tool` with `args` as call `id` (saying `text` first,
// when given).
inline planner::PlannerStep step_calling(std::string tool, std::string id,
                                         nlohmann::json args = nlohmann::json::object(),
                                         std::optional<std::string> text = std::nullopt) {
  planner::PlannerStep step;
  step.text = std::move(text);
  step.tool_calls = {
      planner::ToolPlan{std::move(tool), std::nullopt, std::move(id), std::move(args)}};
  step.stop_reason = planner::PlannerStopReason::kToolUse;
  return step;
}

// A step that ends the turn with `text`.
inline planner::PlannerStep step_answering(std::string text) {
  planner::PlannerStep step;
  step.text = std::move(text);
  step.stop_reason = planner::PlannerStopReason::kEndTurn;
  return step;
}

// A capability of connector "conn" taking an object, owned by the connector.
inline records::Capability capability(
    std::string tool, records::CapabilityRisk risk,
    records::ExecutionPolicy policy = records::ExecutionPolicy::kAuto) {
  records::Capability c = planner::testing::capability(
      std::move(tool), {{"type", "object"}, {"properties", nlohmann::json::object()}}, "conn");
  c.risk = risk;
  c.execution_policy = policy;
  c.execution_class = records::ToolOwnershipClass::kConnectorOwned;
  return c;
}

// One line per event: the kind, then its tool name, content or status.
inline std::string line(const ChatEvent& event) {
  std::string out(chat_event_kind_str(event));
  if (std::optional<std::string> tool = event_tool_name(event)) out += " " + *tool;
  if (std::optional<std::string> content = event_content(event)) out += " " + *content;
  if (std::holds_alternative<event_kind::ToolResult>(event) ||
      std::holds_alternative<event_kind::Done>(event)) {
    out += " " + chat_event_status(event).value_or("?");
  }
  return out;
}

}  // namespace korvend::chat::testing
