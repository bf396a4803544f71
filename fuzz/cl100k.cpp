// The cl100k_base encoder on any text: counting must agree with encoding,
// encoding must give the same ids when no piece is cut where no token crosses
// (the byte-pair merge of each whole piece), and the heuristic counter must
// take the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/src/tokens/cl100k_encoder.hpp"
#include "core/src/tokens/token_counter.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::string_view text = korvend::fuzz::as_text(data, size);
  const korvend::core::Cl100kEncoder& encoder = korvend::core::Cl100kEncoder::shared();
  std::vector<std::uint32_t> tokens = encoder.encode(text);
  std::size_t counted = encoder.count_tokens(text);
  if (counted != tokens.size()) {
    std::fprintf(stderr, "count_tokens %zu, encode %zu tokens\n", counted, tokens.size());
    std::abort();
  }
  if (encoder.encode_cutting(text, false) != tokens) {
    std::fprintf(stderr, "cutting pieces changed the tokens\n");
    std::abort();
  }
  static const auto heuristic = korvend::core::make_token_counter("heuristic");
  (void)heuristic->count_tokens(text);
  return 0;
}
