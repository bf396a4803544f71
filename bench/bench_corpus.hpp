// The benchmark corpus: a few MB of mixed text (English prose, code, CJK,
// numbers) generated from a fixed seed, so every run, and the reference
// encoder run beside ours, counts exactly the same bytes. Plain values; no
// shared state.
#pragma once

#include <string>
#include <vector>

namespace korvend::bench {

struct CorpusSection {
  std::string name;  // also the file name stem when the corpus is written out
  std::string text;
};

struct Corpus {
  // "prose", "code", "cjk", "numbers", then "mixed": the other four cut into
  // messages and interleaved.
  std::vector<CorpusSection> sections;
  // The messages "mixed" is made of, in order (each about 2 KB).
  std::vector<std::string> messages;
};

Corpus make_corpus();

}  // namespace korvend::bench
