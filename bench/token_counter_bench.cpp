// Token counting throughput on the generated corpus.
//
//   token_counter_bench --write_corpus=DIR   writes DIR/<section>.txt,
//   DIR/messages.txt
//                                            (NUL-separated) and
//                                            DIR/counts.json, then exits
//   token_counter_bench [benchmark flags]    runs the benchmarks
//
// scripts/run-bench writes the corpus, has the reference encoder check the
// counts, then runs both side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_corpus.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace {

using korvend::bench::Corpus;
using korvend::core::TokenCounter;

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

bool write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

int write_corpus(const Corpus& corpus, const std::string& dir) {
  const auto counter = korvend::core::make_token_counter("cl100k_base");
  std::string counts = "{\n";
  for (const auto& s : corpus.sections) {
    if (!write_file(dir + "/" + s.name + ".txt", s.text)) {
      std::fprintf(stderr, "cannot write %s/%s.txt\n", dir.c_str(), s.name.c_str());
      return 1;
    }
    counts += "  \"" + s.name + "\": " + std::to_string(counter->count_tokens(s.text)) + ",\n";
  }
  std::string joined;
  std::size_t message_tokens = 0;
  for (const auto& m : corpus.messages) {
    if (!joined.empty()) joined.push_back('\0');
    joined += m;
    message_tokens += counter->count_tokens(m);
  }
  counts += "  \"messages\": " + std::to_string(message_tokens) + "\n}\n";
  if (!write_file(dir + "/messages.txt", joined) || !write_file(dir + "/counts.json", counts)) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::fputs(counts.c_str(), stdout);
  return 0;
}

void count_text(benchmark::State& state, const TokenCounter* counter, const std::string* text) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = counter->count_tokens(*text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

void count_messages(benchmark::State& state, const TokenCounter* counter,
                    const std::vector<std::string>* messages) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const auto& m : *messages) tokens += counter->count_tokens(m);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(*messages)));
  state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace

int main(int argc, char** argv) {
  static const Corpus corpus = korvend::bench::make_corpus();
  constexpr std::string_view kWriteFlag = "--write_corpus=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kWriteFlag))
      return write_corpus(corpus, std::string(arg.substr(kWriteFlag.size())));
  }

  static const auto cl100k = korvend::core::make_token_counter("cl100k_base");
  static const auto heuristic = korvend::core::make_token_counter("heuristic");
  for (const auto& s : corpus.sections) {
    benchmark::RegisterBenchmark(("cl100k_base/" + s.name).c_str(), count_text, cl100k.get(),
                                 &s.text)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  benchmark::RegisterBenchmark("cl100k_base/messages", count_messages, cl100k.get(),
                               &corpus.messages)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("heuristic/mixed", count_text, heuristic.get(),
                               &corpus.sections.back().text)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
