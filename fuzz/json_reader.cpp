// The JSON reader, checked against nlohmann::json: whatever the reader
// accepts, nlohmann accepts with the same value, and what nlohmann accepts
// the reader refuses only for its documented differences: a duplicate key,
// nesting deeper than 128, a leading byte-order mark (which nlohmann
// skips) or a NUL byte (where nlohmann's input ends). Skipping a value must accept what parsing
// accepts.
#include "base/src/json_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_input.hpp"

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "json_reader mismatch: %s\ninput: %.*s\n%s\n", what,
               static_cast<int>(text.size()), text.data(), detail.c_str());
  std::abort();
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::string_view text = korvend::fuzz::as_text(data, size);
  korvend::json::ReadResult<nlohmann::json> ours = korvend::json::parse(text);

  korvend::json::TextReader skipper(text);
  bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();
  if (ours && !skipped) mismatch("parse accepts what skip_value refuses", text, dump(*ours));

  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!ours && !theirs.is_discarded()) {
    const std::string& message = ours.error().message();
    bool documented = message.starts_with("duplicate field") ||
                      message == "recursion limit exceeded" || text.starts_with("\xEF\xBB\xBF") ||
                      text.find('\0') != std::string_view::npos;
    if (!documented) mismatch("only nlohmann accepts", text, ours.error().text());
  }
  if (ours) {
    if (theirs.is_discarded()) mismatch("nlohmann refuses", text, dump(*ours));
    // Numbers compare by value: the reader reads "-0" as the float -0.0,
    // nlohmann as the integer 0.
    if (*ours != theirs) {
      mismatch("values differ", text, dump(*ours) + "\nnlohmann: " + dump(theirs));
    }
  }
  return 0;
}
