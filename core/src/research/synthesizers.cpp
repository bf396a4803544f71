/*
 * Turns expert reports into a final report in two ways. The model-backed path packs the request,
 * the gate and the reports into one JSON user message and sends it with a fixed system prompt; its
 * plain and usage variants share that single completion. The template path builds Markdown
 * locally, without awaiting anything. Both take the gate as given and do not count completed
 * reports themselves.
 */
#include "core/src/research/synthesizers.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::research {

using records::ResearchExpertReport;

// In Chinese, it asks for a concise, evidence-based report that keeps uncertainty, separates
// agreement from dissent, neither recommends nor executes trades and ties numbers to the expert
// reports. The `extern` declaration in the header gives this const external linkage; without it
// the name would be local to this source.
const std::string_view kSynthesizerSystemPrompt =
    "你是研究综合撰写者。请将各专家报告整合为一份简洁、面向证据的最终报告。保留不确定性,"
    "把共识与分歧分开,不得推荐或执行交易。数值类事实须可追溯到专家报告原文,"
    "市场观点避免使用确定性或保证性结论。";

namespace {

// Only an absent text becomes null; a present but empty one stays "".
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string synthesis_user_message(const ResearchRequest& request,
                                   const std::vector<ResearchExpertReport>& reports,
                                   bool reviewer_gate_passed) {
  // Starting from an explicit array makes an empty report list come out as [] and not null.
  nlohmann::json expert_reports = nlohmann::json::array();
  for (const ResearchExpertReport& report : reports) {
    expert_reports.push_back({{"expert_id", report.expert_id},
                              {"status", json::enum_name(report.status)},
                              {"content", text_or_null(report.content)},
                              {"error", text_or_null(report.error)}});
  }
  nlohmann::json message = {{"question", request.question},
                            {"scenario_hint", request.scenario_hint},
                            {"reviewer_gate_passed", reviewer_gate_passed},
                            {"expert_reports", std::move(expert_reports)}};
  return json::compact(message);
}

boost::asio::awaitable<Result<std::string>> LlmSynthesizer::synthesize(
    ResearchRequest request, std::vector<ResearchExpertReport> reports,
    bool reviewer_gate_passed) const {
  // The plain call runs the usage variant and drops the usage. The override below is needed for
  // this: the base version would call straight back into this method.
  Result<TextCompletion> answer =
      co_await synthesize_with_usage(std::move(request), std::move(reports), reviewer_gate_passed);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->text);
}

boost::asio::awaitable<Result<TextCompletion>> LlmSynthesizer::synthesize_with_usage(
    ResearchRequest request, std::vector<ResearchExpertReport> reports,
    bool reviewer_gate_passed) const {
  std::string user_message = synthesis_user_message(request, reports, reviewer_gate_passed);
  co_return co_await llm::complete_text(client_, std::string(kSynthesizerSystemPrompt),
                                        std::move(user_message));
}

std::string render_template_report(const ResearchRequest& request,
                                   const std::vector<ResearchExpertReport>& reports,
                                   bool reviewer_gate_passed) {
  std::string report = "# Research Report\n\nQuestion: " + request.question + "\n\n";
  report += reviewer_gate_passed
                ? "Reviewer: at least two experts completed, synthesis is enabled.\n\n"
                : "Reviewer: fewer than two experts completed, treat this as a preliminary "
                  "result.\n\n";
  for (const ResearchExpertReport& expert : reports) {
    report += "## " + expert.expert_id + "\n";
    // Presence decides, not length: an empty content still wins over an error. An expert "a" with
    // no content and the error "timeout" gives "## a\nerror: timeout\n\n".
    if (expert.content) {
      report += *expert.content;
    } else if (expert.error) {
      report += "error: " + *expert.error;
    } else {
      report += "no content";
    }
    report += "\n\n";
  }
  return report;
}

boost::asio::awaitable<Result<std::string>> TemplateSynthesizer::synthesize(
    ResearchRequest request, std::vector<ResearchExpertReport> reports,
    bool reviewer_gate_passed) const {
  co_return render_template_report(request, reports, reviewer_gate_passed);
}

}  // namespace korvend::research
