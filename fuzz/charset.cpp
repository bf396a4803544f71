// The body of a failed provider or MCP answer as quoted in an error: decoded
// by the charset of its Content-Type (or its byte-order mark) and cut to a
// readable length; its Retry-After read for the retry delay. The input's
// first line is the Content-Type value, its second the Retry-After value, the
// rest the body.
#include "base/src/net/charset.hpp"

#include <cstdint>

#include "base/src/net/error_body.hpp"
#include "base/src/net/http_client.hpp"
#include "core/src/llm/transport.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

std::string_view take_line(std::string_view& input) {
  std::size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::string_view input = korvend::fuzz::as_text(data, size);
  std::string_view content_type = take_line(input);
  std::string_view retry_after = take_line(input);
  korvend::net::HttpResponse response;
  response.status = 503;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.headers.emplace_back("Retry-After", std::string(retry_after));
  response.body = std::string(input);
  (void)korvend::llm::retry_after_delay(response.headers);
  std::string text = korvend::net::read_body_text(response);
  (void)korvend::net::truncate_error_body(text, 300);
  // The decoding under the label alone, without a byte-order mark in front.
  if (auto charset = korvend::net::charset_of_content_type(content_type)) {
    (void)korvend::net::encoding_for_label(*charset);
    (void)korvend::net::decode_text(input, *charset);
  }
  return 0;
}
