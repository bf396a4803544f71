/*
 * Prepares text for error messages: one function decodes an answer's body to UTF-8, the other
 * trims and shortens a text, counting characters so that no letter is cut in half.
 */
#include "base/src/net/error_body.hpp"

#include "base/src/net/charset.hpp"
#include "base/src/text.hpp"

namespace korvend::net {

std::string read_body_text(const HttpResponse& response) {
  // Checked first so that a partly received body is not quoted as if it were whole.
  if (response.body_error) return kUnreadableBody;
  std::string charset = "utf-8";
  if (std::optional<std::string_view> type = find_header(response.headers, "content-type")) {
    if (std::optional<std::string> declared = charset_of_content_type(*type)) charset = *declared;
  }
  return decode_text(response.body, charset);
}

std::string truncate_error_body(std::string_view body, size_t limit) {
  std::string_view trimmed = text::trim(body);
  if (text::count_chars(trimmed) <= limit) return std::string(trimmed);
  return std::string(text::truncate_chars(trimmed, limit)) + "...";
}

}  // namespace korvend::net
