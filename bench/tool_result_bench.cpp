// The oversized-result rule on a 10 MB tool result beside one cl100k_base
// count of the same text, measured in the same run. A plain program: it
// prints one line per case with the median of its rounds, and the goal line
// of its ratio to the single count (at most 3).
//
//   tool_result_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "bench/bench_corpus.hpp"
#include "bench/goal_line.hpp"
#include "bench/round_stats.hpp"
#include "core/src/chat/compaction.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kResultBytes = 10 * 1024 * 1024;
constexpr double kGoalRatio = 3;

template <class F>
double time_ms(F&& run) {
  Clock::time_point start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  korvend::bench::Corpus corpus = korvend::bench::make_corpus();
  std::string text;
  while (text.size() < kResultBytes) text += corpus.sections.back().text;
  text.resize(kResultBytes);

  // The result as one long string, and as an object of many short members
  // (which the JSON likeness cannot make smaller, so head and tail are cut).
  nlohmann::json as_string = text;
  nlohmann::json as_object = nlohmann::json::object();
  for (std::size_t at = 0, i = 0; at < text.size(); at += 150, ++i) {
    as_object["k" + std::to_string(i)] = korvend::text::truncate_bytes(text.substr(at, 150), 150);
  }

  auto counter = korvend::core::make_token_counter("cl100k_base");
  korvend::chat::AgenticRunOptions options;
  options.token_counter = counter;
  korvend::Runtime runtime;

  struct Case {
    const char* name;
    const nlohmann::json* result;
  };
  for (const Case& c : {Case{"string result", &as_string}, Case{"object result", &as_object}}) {
    std::string compact = korvend::json::compact(*c.result);
    std::vector<double> single, rule;
    for (int r = 0; r < rounds; ++r) {
      single.push_back(time_ms([&] { (void)counter->count_tokens(compact); }));
      rule.push_back(time_ms([&] {
        (void)runtime.block_on(korvend::chat::tool_result_content(
            options, "s", "c", "t", *c.result, korvend::records::ToolResultStatus::kOk));
      }));
    }
    double count_ms = korvend::bench::median(single);
    double rule_ms = korvend::bench::median(rule);
    std::printf("%-14s %6.1f MB  one count %8.1f ms  rule %8.1f ms\n", c.name,
                static_cast<double>(compact.size()) / (1024.0 * 1024.0), count_ms, rule_ms);
    korvend::bench::goal_at_most(std::string("the oversized-result rule, ") + c.name + ",",
                                 rule_ms / count_ms, kGoalRatio,
                                 {.unit = "x", .reference = "one token count's time"});
  }
  return 0;
}
