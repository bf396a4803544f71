// Decoding of response bodies declared in a legacy character set, following
// the WHATWG Encoding Standard: its label table (so "iso-8859-1" and
// "us-ascii" mean windows-1252), byte-order marks winning over the label,
// and every malformed sequence replaced by U+FFFD. Pure functions; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvend::net {

// The encoding a label names ("UTF-8", "windows-1252", "Shift_JIS", ...):
// the label is matched without ASCII case and surrounding ASCII white
// space. nullopt for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value, unquoted; nullopt when
// the value is not a media type or has no charset.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// The body as UTF-8. A leading UTF-8, UTF-16LE or UTF-16BE byte-order mark
// chooses the encoding and is dropped; otherwise `label` does, and an
// unknown label means UTF-8.
std::string decode_text(std::string_view bytes, std::string_view label);

}  // namespace korvend::net
