/*
 * Builds the prompts for one model call, reads the dimension scores out of a free-form answer and
 * reduces them to one weighted number. judge_trajectory runs the steps in order, and an error in
 * the completion or the parsing ends it there. Parsing is strict about the frame, where broken
 * JSON or a missing array fails the verdict, but lenient about entries, which fall back to
 * defaults or are dropped. The rubric is needed twice, for the prompt and afterwards for the
 * weights.
 */
#include "core/src/eval/judge.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/src/json_reader.hpp"
#include "core/src/llm/completion.hpp"

namespace korvend::eval {

const std::string_view kJudgeSystemPrompt =
    "You are a financial agent evaluation judge. Score the trajectory on each dimension using "
    "the 1-5 scale provided. Return your assessment as JSON: {\"dimensions\": [{\"dimension\": "
    "\"...\", \"score\": N, \"reasoning\": \"...\"}], \"notes\": \"...\"}";

namespace {

// Middle of the 1-5 scale: an entry with no usable score earns 3 / 5 = 0.6 of its weight instead
// of failing the verdict.
constexpr double kUnscored = 3.0;

// A member of another type reads as missing, because get<std::string> would throw on it.
std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A score sent as the string "4" is not a number and becomes 3; real numbers pass without a range
// check.
double score_member(const nlohmann::json& object) {
  if (!object.is_object()) return kUnscored;
  auto it = object.find("score");
  return it != object.end() && it->is_number() ? it->get<double>() : kUnscored;
}

}  // namespace

std::string rubric_weight_text(double weight) {
  // Handled first because to_chars has its own spelling for NaN.
  if (std::isnan(weight)) return "NaN";
  // Fixed notation with no precision given is the shortest text that reads
  // back as the same double; it never has an exponent or a ".0".
  char buffer[400];
  // The buffer holds the longest fixed forms: about 309 digits for the largest doubles, and under
  // 330 characters for the smallest with their leading zeros.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, weight, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", weight);
  return std::string(buffer, end);
}

std::string judge_user_prompt(std::string_view trajectory_text,
                              const std::vector<RubricItem>& rubric) {
  std::string sections;
  for (const RubricItem& item : rubric) {
    if (!sections.empty()) sections += "\n\n";
    sections += fmt::format("## {} (weight: {})\n{}", judge_dimension_name(item.dimension),
                            rubric_weight_text(item.weight), fmt::join(item.levels, "\n"));
  }
  return fmt::format("# Trajectory\n{}\n\n# Rubric\n{}\n\nScore each dimension.", trajectory_text,
                     sections);
}

Result<JudgeResult> parse_judge_verdict(std::string_view answer) {
  std::string_view json_text = answer;
  std::size_t open = answer.find('{');
  std::size_t close = answer.rfind('}');
  // In "} then {" the last "}" comes before the first "{", and close - open + 1 would wrap around;
  // the whole answer is parsed instead.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    json_text = answer.substr(open, close - open + 1);
  }
  json::ReadResult<nlohmann::json> verdict = json::parse(json_text);
  if (!verdict) return fail("JSON parse error: " + verdict.error().text());
  if (!verdict->is_object()) return fail("missing 'dimensions' array");
  auto entries = verdict->find("dimensions");
  if (entries == verdict->end() || !entries->is_array()) {
    return fail("missing 'dimensions' array");
  }
  JudgeResult result;
  for (const nlohmann::json& entry : *entries) {
    // An entry that is not an object gives an empty name, which holds no keyword, so it is skipped
    // too.
    std::optional<JudgeDimension> dimension = judge_dimension_for(text_member(entry, "dimension"));
    if (!dimension) continue;
    result.dimensions.push_back(
        JudgeDimensionScore{*dimension, score_member(entry), text_member(entry, "reasoning")});
  }
  result.notes = text_member(*verdict, "notes");
  return result;
}

double judge_composite(const std::vector<RubricItem>& rubric,
                       const std::vector<JudgeDimensionScore>& dimensions) {
  double total_weight = 0.0;
  // Items the verdict never mentions still count here, so a missing dimension lowers the composite
  // as a score of 0 would.
  for (const RubricItem& item : rubric) total_weight += item.weight;
  // Written as a negated comparison so that a NaN sum also returns 0.0.
  if (rubric.empty() || !(total_weight > 0.0)) return 0.0;
  double sum = 0.0;
  for (const RubricItem& item : rubric) {
    for (const JudgeDimensionScore& entry : dimensions) {
      if (entry.dimension != item.dimension) continue;
      // A score of 4 at weight 0.25 adds 0.2.
      sum += entry.score / 5.0 * item.weight;
      break;
    }
  }
  return sum / total_weight;
}

// The parameters are taken by value so that they live in the coroutine's frame; the rubric is read
// again after the suspension.
boost::asio::awaitable<Result<JudgeResult>> judge_trajectory(llm::LlmClient client,
                                                             std::string trajectory_text,
                                                             std::vector<RubricItem> rubric) {
  std::string user_prompt = judge_user_prompt(trajectory_text, rubric);
  Result<llm::TextCompletion> answer = co_await llm::complete_text(
      std::move(client), std::string(kJudgeSystemPrompt), std::move(user_prompt));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Result<JudgeResult> result = parse_judge_verdict(answer->text);
  if (result) result->composite = judge_composite(rubric, result->dimensions);
  co_return result;
}

}  // namespace korvend::eval
