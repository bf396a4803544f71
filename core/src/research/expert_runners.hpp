// The two expert runners: the model-backed one, which gathers read-only tool
// evidence and runs a three-stage mini-loop (DataExtractor, Analyst,
// Challenger) per expert, and the fallback one, which writes a fixed
// baseline text without reaching a model or a tool.
//
// Both are immutable once built and may serve several calls at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/llm/client.hpp"
#include "core/src/plugins/manifest.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/research/experts.hpp"
#include "core/src/tools/tool_policy.hpp"

namespace korvend::research {

// At most this many tool calls gather evidence for one expert.
inline constexpr std::size_t kMaxResearchToolCalls = 3;

// Whether an expert may use a catalog tool for evidence: the expert's
// `tools` names it (exactly), and the call may run without asking under
// `policy` (decision allow, policy auto, risk read, class gateway_owned or
// connector_owned).
bool is_research_tool_allowed(const records::Capability& capability,
                              const plugins::ResearchExpertRef& expert,
                              const tools::ToolPermissionContext& policy);

// The system prompt of one stage: the expert's prompt (id, name, domain and
// its own prompt) and the line naming the stage.
std::string build_expert_stage_prompt(const plugins::ResearchExpertRef& expert,
                                      std::string_view stage);

class LlmExpertRunner final : public ResearchExpertRunner {
 public:
  // `experts` become a map by id (a later entry replaces an earlier one with
  // the same id). Without an invoker no tool is called.
  LlmExpertRunner(llm::LlmClient client, std::vector<records::Capability> tools,
                  tools::ToolPermissionContext policy,
                  const std::vector<plugins::ResearchExpertRef>& experts,
                  std::shared_ptr<const ResearchToolInvoker> invoker);

  boost::asio::awaitable<Result<std::string>> run_expert(records::ResearchExpertCall call,
                                                         ResearchRequest request) const override;

  // Fails with "research expert `{}` not found" for an unknown expert and
  // with a stage's completion error (later stages then do not run). Tool
  // failures are evidence, never the expert's failure. The text holds the
  // three stage texts; the usage is their sum per count.
  boost::asio::awaitable<Result<TextCompletion>> run_expert_with_usage(
      records::ResearchExpertCall call, ResearchRequest request) const override;

 private:
  // The evidence objects of the first kMaxResearchToolCalls allowed tools.
  boost::asio::awaitable<nlohmann::json> gather_tool_evidence(
      const records::ResearchExpertCall& call, const ResearchRequest& request,
      const plugins::ResearchExpertRef& expert) const;

  llm::LlmClient client_;
  std::vector<records::Capability> tools_;
  tools::ToolPermissionContext policy_;
  std::map<std::string, plugins::ResearchExpertRef> experts_;
  std::shared_ptr<const ResearchToolInvoker> invoker_;
};

// "{expert_id} baseline report for `{question}`. Sub-question: {sub_question}.
// This fallback ..." (the whole fixed text).
std::string fallback_expert_report(const records::ResearchExpertCall& call,
                                   const ResearchRequest& request);

class FallbackExpertRunner final : public ResearchExpertRunner {
 public:
  // fallback_expert_report; never fails.
  boost::asio::awaitable<Result<std::string>> run_expert(records::ResearchExpertCall call,
                                                         ResearchRequest request) const override;
};

}  // namespace korvend::research
