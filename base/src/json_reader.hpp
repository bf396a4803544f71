// The one reader of JSON text for every outside input (request bodies,
// settings.json, journal lines, stored JSON columns, suite files).
//
// It reads one value with nothing but white space after it, refuses duplicate
// keys, refuses nesting deeper than 128 arrays and objects, keeps integers
// exact over the whole u64 and i64 ranges, and reports errors in the system's
// own words with "line L column C" positions (see json_error.hpp). Typed
// reading of records goes through json_record.hpp, which drives a TextReader.
//
// A TextReader reads from a borrowed string_view, which must outlive it; use
// it from one thread at a time.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_error.hpp"
#include "base/src/json_input.hpp"

namespace korvend::json {

// Deepest nesting of arrays and objects accepted.
inline constexpr std::size_t kMaxDepth = 128;

// Parses text into a dynamic value. Duplicate keys fail with
// "duplicate field `k`" positioned just after the key.
ReadResult<nlohmann::json> parse(std::string_view text);

class TextReader final : public Input {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Succeeds when only white space is left; else "trailing characters".
  ReadStatus finish();

  ReadResult<Kind> peek() override;
  ReadResult<bool> take_null() override;
  ReadResult<bool> read_bool(std::string_view expected) override;
  ReadResult<Number> read_number(std::string_view expected) override;
  ReadResult<std::string> read_string(std::string_view expected) override;
  ReadResult<nlohmann::json> read_value() override;
  ReadStatus skip_value() override;
  ReadResult<std::size_t> read_enum(std::span<const std::string_view> names) override;
  ReadStatus begin_object(std::string_view expected) override;
  ReadResult<std::optional<std::string>> next_key() override;
  ReadStatus enter_value() override;
  ReadStatus end_object() override;
  ReadStatus begin_array(std::string_view expected) override;
  ReadResult<bool> next_element() override;
  ReadStatus end_array() override;
  ReadError abandon_object(ReadError error) override;
  ReadError abandon_array(ReadError error) override;
  ReadError locate(ReadError error) override;

 private:
  // Skips white space; the next byte, or -1 at the end.
  int skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }

  // A syntax error positioned after `index` bytes.
  ReadError error_at(std::string_view message, std::size_t index) const;
  // Positioned after the bytes consumed so far.
  ReadError error(std::string_view message) const { return error_at(message, pos_); }
  // Positioned after the next, not yet consumed, byte.
  ReadError peek_error(std::string_view message) const;
  // The error for a value of the wrong type at the current position: reads a
  // scalar to name it, or names a container without entering it.
  ReadError peek_invalid_type(std::string_view expected);

  ReadStatus parse_ident(std::string_view rest);
  ReadResult<Number> parse_integer(bool positive);
  ReadResult<Number> parse_number_tail(bool positive, std::uint64_t significand);
  ReadResult<Number> parse_long_integer();
  ReadResult<Number> parse_decimal();
  ReadResult<Number> parse_exponent();
  ReadResult<Number> float_from_text();
  ReadStatus parse_string(std::string& out);
  ReadStatus parse_escape(std::string& out);
  ReadResult<std::uint16_t> decode_hex_escape();

  ReadStatus ignore_integer();
  ReadStatus ignore_exponent();
  ReadStatus ignore_string();

  ReadStatus enter_container();
  void leave_container();
  ReadError abandon(ReadError error, bool object);

  std::string_view text_;
  std::size_t pos_ = 0;
  // Start of the number being parsed and whether a non-zero digit was seen.
  std::size_t number_start_ = 0;
  bool number_nonzero_ = false;
  // One entry per open container: whether its first member is still to come.
  std::vector<bool> first_;
};

}  // namespace korvend::json
