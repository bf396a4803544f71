// The session turn: what one posted message sets going, from the body that
// plans and runs tools to the events, transitions and status it leaves.
// Everything only the hosting program can do goes through TurnPorts.
//
// A turn takes one of three flows, chosen once from its planner, the
// `agentic_loop` setting and whether a "regular" model is configured:
// - agentic: the agentic loop over the stored history, the runtime context
//   and the message, its events published as they happen through the run's
//   own stream, its conversation, goals and reflection stored;
// - plain: one planned call (run_tool_call_turn), its events published once
//   it is over;
// - text answer: the plain flow, but when the planner chose no tool a plain
//   text answer streamed from the model takes the place of its error.
//
// Coroutines for the shared runtime, run on the turn's task; the ports must
// outlive them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/goals.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/chat/run_policy.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/chat/turn_ports.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/llm/request_gate.hpp"
#include "core/src/records/chat_context.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::planner {
class Planner;
}

namespace korvend::chat {

// The limits of a run, clamped to these ranges.
inline constexpr std::uint64_t kMaxIterationsLimit = 64;
inline constexpr std::uint64_t kMaxToolCallsLimit = 256;
inline constexpr std::uint64_t kMaxFrontendLocalCallsLimit = 64;

// The window assumed when the model profile names none.
inline constexpr std::uint64_t kDefaultContextWindowTokens = llm::kDefaultContextWindowTokens;

// The text a cancelled turn ends with.
inline constexpr char kTurnAborted[] = "session aborted";

// What a turn body produced: the run's chat events in emission order, or
// the error that ends the turn.
using TurnResult = Result<std::vector<ChatEvent>>;

enum class TurnStrategy { kPlain, kTextAnswer, kAgentic };

// Agentic with a planner and `agentic_loop` on; else the text answer when a
// "regular" model is configured; else plain.
TurnStrategy choose_turn_strategy(bool has_planner, bool agentic_loop, bool has_text_model);

// What a run takes from the daemon's settings.
struct TurnSettings {
  settings::AgentSettings agent;
  // The "regular" model profile; null when none is configured.
  std::shared_ptr<const llm::LlmConfig> profile;
  // The gate every request of the clients the turn builds from `profile`
  // passes (llm::LlmClient::gate); null: none.
  std::shared_ptr<const llm::RequestGate> model_gate;
};

struct TurnInput {
  std::string message;  // the user message of the turn
  // The message is stored already, as the session's last message (it was
  // stored when the daemon accepted it).
  bool message_stored = false;
  std::optional<records::ChatContext> context;  // none: no runtime context
  SessionToolPolicy policy;                     // the run's capabilities and permissions
  std::shared_ptr<planner::Planner> planner;    // none: the turn fails
  TurnStrategy strategy = TurnStrategy::kPlain;
  TurnSettings settings;
  // Published before the events of a plain or text-answer turn: the trace
  // of the runtime context, and the error of a connector that failed to
  // list its tools.
  std::optional<ChatEvent> context_trace;
  std::optional<std::string> capability_sync_error;
  // Ends the turn before its body runs: a record the turn had to store
  // first (its "message_received" transition) could not be stored, or the
  // run was cancelled before its body (the kill switch, an abort, a delete)
  // and this names that stop.
  std::optional<Error> failed_before;
  // The kill switch was found armed before the turn gathered anything: what
  // the turn ends with ("kill switch engaged: <reason>"). The body then does
  // not ask the ports again, so a switch disarmed meanwhile cannot send a
  // turn without tools or context to a model.
  std::optional<std::string> kill_switch;
};

// The limits every agentic run takes from the agent settings:
// `agentic_max_iterations` 1..64, `max_tool_calls` 1..256 and
// `max_frontend_local_calls` 1..64, the settings' token counter, and the
// default context window.
void apply_run_limits(AgenticRunOptions& options, const settings::AgentSettings& settings);

// The options of one agentic run over the ports: the limits of the settings
// (apply_run_limits), one user-hook runner over the settings' `hooks` (none
// when the list is empty), the full-result writer, the goal and checkpoint
// sinks (the goal sink keeps the goals it is handed, and the checkpoint that
// follows stores them with itself), the conversation sink, the memory
// write-back (when the ports write memories), the plan-transition sink, the
// run's event stream, and the model client and context window of the
// profile. The options keep the ports alive. Never fails.
AgenticRunOptions agentic_run_options(std::shared_ptr<TurnPorts> ports,
                                      const TurnSettings& settings);

// What agentic_run_options takes from the settings alone: the limits, the
// user-hook runner and the profile's model client and context window.
void apply_run_settings(AgenticRunOptions& options, const TurnSettings& settings);

// The goals of a request, the root goal (the whole message, its kind from
// the keyword table) first; its sub-goals come from the profile's model when
// `goal_decompose` is on. Any failure of the model call or its answer leaves
// the root goal alone; an answer of more than 12 goals prints "korvend: goal
// decomposition returned <n> items, truncating to 12" on standard error.
// Never empty. Each retry of the model request is handed to `progress`
// (when set) as a model_retry_trace_event.
boost::asio::awaitable<std::vector<SessionGoal>> decompose_goals(const TurnSettings& settings,
                                                                 std::string message,
                                                                 ChatEventSink progress = {});

// The conversation a turn starts from: the stored history with the turn's
// runtime context in place of any earlier one, then the user message (the
// stored one when the message was stored as the history's last).
void prepare_turn_conversation(Conversation& conversation, const TurnInput& input);

// The memories a run leaves about its successful tool results: one
// reflection per result that makes one and a session summary once two or
// more came out, each with provenance "agent" / "agent_self" where it has
// none.
std::vector<memory::MemoryRecordInput> session_reflection_records(
    const std::string& session_id, const std::vector<ChatEvent>& events);

// The body of one turn: the input's `failed_before`, else the error
// "session aborted" once the run's cancel was sent (stop_requested), else
// the error "no planner configured" without a planner, else the agentic
// body for the agentic strategy, else the single planned call followed by
// the run's reflection. Whatever the strategy, the events end with the
// run's closing `done`, which the body does not publish: the caller closes
// the run (TurnPorts::finish_run) once its bookkeeping is done.
//
// The agentic body: with the kill switch armed it returns a `done`
// "aborted" event alone; no model is called. Otherwise it runs the agentic
// loop over the prepared conversation and the decomposed goals, its events
// but the closing `done` published as they happen, and once they are
// published stores the result with the goals, then the reflection. The
// loop's error stores nothing more; a result that cannot be stored is the
// body's error.
boost::asio::awaitable<TurnResult> run_turn_body(TurnInput input, std::shared_ptr<TurnPorts> ports);

// The turn: the body raced against the cancel signal, then (once the run's
// events are published) the records of the calls no step stored, one
// "tool_readback" transition per tool result; the events of a plain or
// text-answer body (after the context trace and the connector error); the
// text answer in place of a no-tool error; the "completed" transition; an
// `error` event for each failure that ends the turn (the body's, a record
// that could not be stored, the text answer's); and the closing `done` with
// the session's final status (finish_run). A record that cannot be stored
// stops the turn where it stands: no further read-back, no text answer.
boost::asio::awaitable<void> run_turn(TurnInput input, std::shared_ptr<TurnPorts> ports);

// How the events close: the status of their last event when it is a `done`,
// else "completed".
DoneStatus closing_status(const std::vector<ChatEvent>& events);

// The "tool_readback" transition of one tool result: its status word, and
// "connector=<id>;tool=<name>;status=<word>".
struct ToolReadback {
  std::string status;
  std::string detail;
};
// One per `tool_result` event, in event order.
std::vector<ToolReadback> tool_readbacks(const std::vector<ChatEvent>& events);

// What a plain or text-answer turn publishes, in order: the context trace
// (when one was built), the trace "connector capability sync degraded:
// <error>" (when a connector failed to list its tools), then every event of
// the body.
std::vector<ChatEvent> turn_events_in_order(const std::optional<ChatEvent>& context_trace,
                                            const std::optional<std::string>& capability_sync_error,
                                            const std::vector<ChatEvent>& events);

// When the body's events hold an `error` that says the planner chose no
// tool: the events to publish before the text answer that replaces it,
// which are all but those errors and the `done` events. None otherwise.
std::optional<std::vector<ChatEvent>> events_before_text_answer(
    const std::vector<ChatEvent>& events);

// The detail of the "completed" transition: "events=<n>" or "error=<text>".
std::string turn_summary(const TurnResult& result);

}  // namespace korvend::chat
