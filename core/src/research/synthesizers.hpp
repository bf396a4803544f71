// The two synthesizers of a research run's final report: the model-backed
// one, which asks the model once, and the template one, which assembles the
// expert reports into a Markdown report.
//
// Both are immutable once built and may serve several calls at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/src/llm/client.hpp"
#include "core/src/research/experts.hpp"

namespace korvend::research {

extern const std::string_view kSynthesizerSystemPrompt;

// The user message of the model-backed synthesis: {"expert_reports": [{
// "content", "error", "expert_id", "status"}], "question",
// "reviewer_gate_passed", "scenario_hint"} written compact, an absent
// content or error as null.
std::string synthesis_user_message(const ResearchRequest& request,
                                   const std::vector<records::ResearchExpertReport>& reports,
                                   bool reviewer_gate_passed);

class LlmSynthesizer final : public ResearchSynthesizer {
 public:
  explicit LlmSynthesizer(llm::LlmClient client) : client_(std::move(client)) {}

  boost::asio::awaitable<Result<std::string>> synthesize(
      ResearchRequest request, std::vector<records::ResearchExpertReport> reports,
      bool reviewer_gate_passed) const override;

  // One completion; its text and usage, or its error.
  boost::asio::awaitable<Result<TextCompletion>> synthesize_with_usage(
      ResearchRequest request, std::vector<records::ResearchExpertReport> reports,
      bool reviewer_gate_passed) const override;

 private:
  llm::LlmClient client_;
};

// "# Research Report\n\nQuestion: {question}\n\n", the reviewer line for the
// gate, then per report "## {expert_id}\n", its content (else "error: {}",
// else "no content") and "\n\n".
std::string render_template_report(const ResearchRequest& request,
                                   const std::vector<records::ResearchExpertReport>& reports,
                                   bool reviewer_gate_passed);

class TemplateSynthesizer final : public ResearchSynthesizer {
 public:
  // render_template_report; never fails.
  boost::asio::awaitable<Result<std::string>> synthesize(
      ResearchRequest request, std::vector<records::ResearchExpertReport> reports,
      bool reviewer_gate_passed) const override;
};

}  // namespace korvend::research
