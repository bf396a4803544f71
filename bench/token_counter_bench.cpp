// Token counting throughput on the generated corpus, or on one given file.
//
//   token_counter_bench [--file=PATH] --write_corpus=DIR
//       writes DIR/<section>.txt, DIR/messages.txt (NUL-separated; not for a
//       file) and DIR/counts.json, then exits
//   token_counter_bench [--file=PATH] [benchmark flags]
//       runs the benchmarks
//
// With --file the corpus is that file's bytes as the one section "file".
// scripts/bench-tokens writes the corpus, has the reference encoder check the
// counts, then runs the two in alternating rounds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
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

// Binary mode keeps newlines untranslated, so the file holds exactly the bytes that were counted.
// An existing file is replaced.
bool write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Returns nullopt when the file cannot be opened. An empty file is not an error: it gives an empty
// string, which main then uses as an empty section.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Returns the process exit code, which main passes on as it is. The first failed write ends the
// run with 1 and leaves the files already written in place; counts.json comes last, after the
// texts it describes. `dir` must already exist, since no directory is created here.
int write_corpus(const Corpus& corpus, const std::string& dir) {
  const auto counter = korvend::core::make_token_counter("cl100k_base");
  std::string counts = "{\n";
  for (const auto& s : corpus.sections) {
    if (!write_file(dir + "/" + s.name + ".txt", s.text)) {
      std::fprintf(stderr, "cannot write %s/%s.txt\n", dir.c_str(), s.name.c_str());
      return 1;
    }
    // The name goes into the JSON without escaping, and into the file name above, so a section
    // name must hold no quote, backslash or slash.
    counts += "  \"" + s.name + "\": " + std::to_string(counter->count_tokens(s.text)) + ",\n";
  }
  std::string joined;
  std::size_t message_tokens = 0;
  for (const auto& m : corpus.messages) {
    if (!joined.empty()) joined.push_back('\0');
    joined += m;
    // Each message is counted on its own, as count_messages does. Counting the joined text instead
    // could give another sum, because of the separators and of tokens that would span two
    // messages.
    message_tokens += counter->count_tokens(m);
  }
  if (!corpus.messages.empty()) {
    counts += "  \"messages\": " + std::to_string(message_tokens) + ",\n";
    if (!write_file(dir + "/messages.txt", joined)) {
      std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
      return 1;
    }
  }
  // Every member was added with ",\n" at its end, so the comma sits at size() - 2: `"file": 5,\n`
  // becomes `"file": 5\n`. This relies on at least one member having been added.
  counts.erase(counts.size() - 2, 1);  // the last member's comma
  counts += "}\n";
  if (!write_file(dir + "/counts.json", counts)) {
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
    // Makes the result count as used, so that the compiler cannot drop the counting being timed.
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  // The count of a single pass, not a sum over the iterations, so it can be compared with the
  // section's figure in counts.json.
  state.counters["tokens"] = static_cast<double>(tokens);
}

void count_messages(benchmark::State& state, const TokenCounter* counter,
                    const std::vector<std::string>* messages) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Reset in each iteration; otherwise the counter reported below would grow with the number of
    // iterations.
    tokens = 0;
    for (const auto& m : *messages) tokens += counter->count_tokens(m);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(*messages)));
  state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWriteFlag = "--write_corpus=";
  constexpr std::string_view kFileFlag = "--file=";
  std::optional<std::string> write_dir;
  std::optional<std::string> file;
  // Own flags are taken out and the others moved down behind argv[0]: `prog --file=a
  // --benchmark_filter=x` leaves argc 2 with the filter at argv[1]. Without this,
  // ReportUnrecognizedArguments would reject the program's own flags. If a flag is repeated, the
  // last one wins.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kWriteFlag)) {
      write_dir = std::string(arg.substr(kWriteFlag.size()));
    } else if (arg.starts_with(kFileFlag)) {
      file = std::string(arg.substr(kFileFlag.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  // The registered benchmarks hold pointers to the texts and messages in here, so the corpus must
  // be complete before the first registration and stay unchanged until the runs end. Adding a
  // section later could move the strings.
  static Corpus corpus;
  if (file) {
    std::optional<std::string> text = read_file(*file);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", file->c_str());
      return 1;
    }
    corpus.sections.push_back({"file", std::move(*text)});
  } else {
    corpus = korvend::bench::make_corpus();
  }
  // Leaves before the benchmark library sees the arguments, so benchmark flags given along with
  // --write_corpus are ignored.
  if (write_dir) return write_corpus(corpus, *write_dir);

  // Wall-clock time, as the reference measures itself: on a loaded machine
  // the time a process waits for a processor counts against both alike.
  static const auto cl100k = korvend::core::make_token_counter("cl100k_base");
  static const auto heuristic = korvend::core::make_token_counter("heuristic");
  for (const auto& s : corpus.sections) {
    benchmark::RegisterBenchmark(("cl100k_base/" + s.name).c_str(), count_text, cl100k.get(),
                                 &s.text)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  if (!corpus.messages.empty()) {
    benchmark::RegisterBenchmark("cl100k_base/messages", count_messages, cl100k.get(),
                                 &corpus.messages)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The heuristic counter runs on the last section only, which with --file is the file itself, as
  // "heuristic/file". The corpus must have at least one section.
  benchmark::RegisterBenchmark(("heuristic/" + corpus.sections.back().name).c_str(), count_text,
                               heuristic.get(), &corpus.sections.back().text)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  benchmark::Initialize(&argc, argv);
  // Whatever Initialize did not consume is an error, so a mistyped flag, or `--file PATH` without
  // the equals sign, ends the program before anything is timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
