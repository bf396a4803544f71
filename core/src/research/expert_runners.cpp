/*
 * Produces an expert's text for a research call, either from a model or from a fixed sentence. The
 * model path looks the expert up, gathers evidence from a few permitted tools, then asks the model
 * once per stage, feeding each answer into the later stages' input. A failed tool call becomes
 * part of the evidence, while a failed model call ends the expert. Nothing in the runner changes
 * after construction; the state of a call lives in its coroutine.
 */
#include "core/src/research/expert_runners.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/chat/compaction.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/tools/capability_search.hpp"

namespace korvend::research {

namespace {

using records::Capability;
using records::ResearchExpertCall;

// The four placeholders take the id, name, domain and own prompt, in that order. This is a format
// string, so a literal brace added to it must be doubled; braces in an expert's own prompt are
// inserted as they are.
constexpr char kExpertPrompt[] =
    "你是 `{}`({})领域 `{}` "
    "的研究专家。\n{}\n请返回一份简洁、面向证据的研究笔记。除非有工具证据支撑,"
    "否则不得下达任何交易或声称已执行工具。行情数字、价格与合约代码仅在提供的工具证据中出现的可以引"
    "用,其余一律标注为假设。方向性观点以概率或情景表达,不要使用确定性或保证性结论。";

// The stages of an expert's mini-loop, in order. The first two see the tools
// and their evidence; each later stage sees the texts of the earlier ones.
struct Stage {
  const char* name;
  const char* instruction;
  bool sees_tools;
};
// The position in this table is also the index into the stage texts and their keys, and the final
// text names the three stages again. Adding or reordering a stage means changing those places too.
constexpr Stage kStages[] = {
    {"DataExtractor",
     "Extract only directly relevant facts, variables, evidence gaps, and usable tool evidence. "
     "Do not form the final thesis yet.",
     true},
    {"Analyst",
     "Use extracted facts and safe tool evidence to form the main view. Include direction, "
     "evidence, and risks.",
     true},
    {"Challenger",
     "Challenge the weakest assumptions in the analyst view, then give a revised final expert "
     "view. Keep it evidence-oriented and avoid trade execution.",
     false},
};
// The keys under which the later stages see the earlier stages' texts.
constexpr const char* kStageTextKeys[] = {"extracted_facts", "analyst_view"};

// The request and call keys every stage's input carries.
nlohmann::json stage_input(std::string_view stage, std::string_view instruction,
                           const ResearchExpertCall& call, const ResearchRequest& request) {
  return {{"stage", stage},
          {"instruction", instruction},
          {"question", request.question},
          {"scenario_hint", request.scenario_hint},
          {"expert_id", call.expert_id},
          {"sub_question", call.sub_question},
          {"parallel_group", call.parallel_group}};
}

// Keeps two kinds of bad outcome apart. A tool that answered, even with a refusal, gives its own
// status and result, such as "denied"; a call that itself failed gives status "error" and the
// message, without a result.
nlohmann::json evidence_entry(const Capability& capability, Result<ResearchToolOutcome> outcome) {
  nlohmann::json entry = {{"connector_id", capability.connector_id},
                          {"tool_name", capability.tool_name}};
  if (outcome) {
    entry["status"] = json::enum_name(outcome->status);
    entry["result"] = std::move(outcome->result);
  } else {
    entry["status"] = "error";
    entry["error"] = outcome.error().message();
  }
  return entry;
}

}  // namespace

bool is_research_tool_allowed(const Capability& capability,
                              const plugins::ResearchExpertRef& expert,
                              const tools::ToolPermissionContext& policy) {
  // Both conditions must hold: naming a tool in the expert's list does not override the policy,
  // and a permitted tool is not used unless named.
  return text::list_contains_str(expert.tools, capability.tool_name) &&
         tools::is_auto_executable(capability, policy);
}

std::string build_expert_stage_prompt(const plugins::ResearchExpertRef& expert,
                                      std::string_view stage) {
  std::string expert_prompt =
      fmt::format(kExpertPrompt, expert.id, expert.name, expert.domain, expert.prompt);
  return fmt::format("{}\n\nYou are now the `{}` stage for this expert mini-loop.", expert_prompt,
                     stage);
}

LlmExpertRunner::LlmExpertRunner(llm::LlmClient client, std::vector<Capability> tools,
                                 tools::ToolPermissionContext policy,
                                 const std::vector<plugins::ResearchExpertRef>& experts,
                                 std::shared_ptr<const ResearchToolInvoker> invoker)
    : client_(std::move(client)),
      tools_(std::move(tools)),
      policy_(std::move(policy)),
      invoker_(std::move(invoker)) {
  for (const plugins::ResearchExpertRef& expert : experts) {
    // Assigns rather than inserts, so that of two experts with the same id the later one wins.
    experts_.insert_or_assign(expert.id, expert);
  }
}

boost::asio::awaitable<Result<std::string>> LlmExpertRunner::run_expert(
    ResearchExpertCall call, ResearchRequest request) const {
  // Same work as the variant with usage, including its errors; only the token counts are dropped.
  Result<TextCompletion> answer =
      co_await run_expert_with_usage(std::move(call), std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->text);
}

boost::asio::awaitable<nlohmann::json> LlmExpertRunner::gather_tool_evidence(
    const ResearchExpertCall& call, const ResearchRequest& request,
    const plugins::ResearchExpertRef& expert) const {
  nlohmann::json evidence = nlohmann::json::array();
  // An empty array rather than null, so the stage input keeps the same shape without tools.
  if (!invoker_) co_return evidence;
  for (const Capability& capability : tools_) {
    // Counts entries, not successes: a failed call uses up one of the places. Skipped tools use
    // none, so a catalog of a forbidden tool, t1, an unnamed tool, t2, t3 and t4 calls t1, t2 and
    // t3.
    if (evidence.size() == kMaxResearchToolCalls) break;
    if (!is_research_tool_allowed(capability, expert, policy_)) continue;
    ResearchToolCall tool_call;
    tool_call.connector_id = capability.connector_id;
    tool_call.tool_name = capability.tool_name;
    tool_call.tool_call_id = "research_tool_" + uuid_v4();
    // A request without a run id still needs a session name; expert "macro" gets "research:macro".
    tool_call.session_id = request.run_id.value_or("research:" + call.expert_id);
    tool_call.args = {{"question", request.question},
                      {"scenario_hint", request.scenario_hint},
                      {"expert_id", call.expert_id},
                      {"sub_question", call.sub_question}};
    tool_call.execution_class = capability.execution_class;
    tool_call.execution_policy = capability.execution_policy;
    // Copied because the call is moved into the invoker, while the shortening below still needs
    // both ids.
    std::string session_id = tool_call.session_id;
    std::string tool_call_id = tool_call.tool_call_id;
    Result<ResearchToolOutcome> outcome =
        co_await invoker_->invoke_research_tool(std::move(tool_call));
    bool compressed = false;
    if (outcome) {
      // A result too large for the expert's prompt is shortened as a session
      // run shortens one (no full-result file is kept for it).
      static const chat::AgenticRunOptions kEvidenceLimits;
      // The returned content matters only if it was shortened. Otherwise it is dropped and the
      // outcome keeps its original result, so a small result is passed on unchanged.
      nlohmann::json content = co_await chat::tool_result_content(
          kEvidenceLimits, session_id, tool_call_id, capability.tool_name, outcome->result,
          outcome->status);
      if (content.contains("__compressed__")) {
        outcome->result = std::move(content["result"]);
        compressed = true;
      }
    }
    nlohmann::json entry = evidence_entry(capability, std::move(outcome));
    // Tells the model that it sees a shortened result. The flag is carried in a local because
    // `content` is gone by now.
    if (compressed) entry["__compressed__"] = true;
    evidence.push_back(std::move(entry));
  }
  co_return evidence;
}

boost::asio::awaitable<Result<TextCompletion>> LlmExpertRunner::run_expert_with_usage(
    ResearchExpertCall call, ResearchRequest request) const {
  // Comes before any tool or model call, so an unknown id costs no request. The reference taken
  // below stays valid across the waits, since the map does not change after construction.
  auto found = experts_.find(call.expert_id);
  if (found == experts_.end()) co_return failf("research expert `{}` not found", call.expert_id);
  const plugins::ResearchExpertRef& expert = found->second;

  nlohmann::json evidence = co_await gather_tool_evidence(call, request, expert);
  nlohmann::json available = nlohmann::json::array();
  // With no catalog there is nothing to test against the policy, so the names the expert declares
  // are listed as they are. With a catalog only permitted tools are listed, without the limit on
  // calls: five may be listed where three were called.
  if (tools_.empty()) {
    available = expert.tools;
  } else {
    for (const Capability& capability : tools_) {
      if (is_research_tool_allowed(capability, expert, policy_)) {
        available.push_back(capability.tool_name);
      }
    }
  }

  // Stays empty unless some stage reports usage, which keeps "not reported" apart from zero.
  std::optional<records::TokenUsage> usage;
  std::string texts[std::size(kStages)];
  for (std::size_t i = 0; i < std::size(kStages); ++i) {
    const Stage& stage = kStages[i];
    nlohmann::json input = stage_input(stage.name, stage.instruction, call, request);
    if (stage.sees_tools) {
      input["available_tools"] = available;
      input["tool_evidence"] = evidence;
    }
    // Stage i receives the i texts before it: the first none, the second the facts, the third the
    // facts and the analyst's view. There must be a key for every stage but the last.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      input[kStageTextKeys[earlier]] = texts[earlier];
    }
    Result<TextCompletion> answer = co_await llm::complete_text(
        client_, build_expert_stage_prompt(expert, stage.name), json::compact(input));
    // Ends the expert at once; the earlier stages' texts and their token counts are not returned.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    texts[i] = std::move(answer->text);
    // Adds count by count: 7 input tokens from one stage and 2 from another give 9, and a stage
    // without usage changes nothing.
    if (answer->usage) records::add_token_usage(usage, *answer->usage);
  }
  std::string content = fmt::format("DataExtractor:\n{}\n\nAnalyst:\n{}\n\nChallenger:\n{}",
                                    texts[0], texts[1], texts[2]);
  co_return TextCompletion{std::move(content), std::move(usage)};
}

std::string fallback_expert_report(const ResearchExpertCall& call, const ResearchRequest& request) {
  return fmt::format(
      "{} baseline report for `{}`. Sub-question: {}. This fallback uses plugin-declared expert "
      "scope and does not access external services directly.",
      call.expert_id, request.question, call.sub_question);
}

boost::asio::awaitable<Result<std::string>> FallbackExpertRunner::run_expert(
    ResearchExpertCall call, ResearchRequest request) const {
  co_return fallback_expert_report(call, request);
}

}  // namespace korvend::research
