// The errors of the JSON reader.
//
// A ReadError is either a syntax error (the text is not JSON, or nests too
// deeply) or a data error (well-formed JSON that does not fit the type it is
// read into). It carries the message, the position where reading stopped
// (line from 1, column = bytes consumed on that line; absent when reading from
// a parsed value) and the path of the failing member ("hooks[0].action";
// empty at the top level). The message texts are the system's own and are
// compared byte for byte by clients, so build them only with the helpers here.
//
// Plain value type; copy freely.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace korvend::json {

enum class ErrorKind { kSyntax, kData };

class ReadError {
 public:
  static ReadError syntax(std::string message, std::size_t line, std::size_t column);
  static ReadError data(std::string message);

  ErrorKind kind() const { return kind_; }
  bool is_syntax() const { return kind_ == ErrorKind::kSyntax; }
  bool is_data() const { return kind_ == ErrorKind::kData; }

  // The message without position.
  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::string& path() const { return path_; }

  // The message followed by " at line L column C" when positioned.
  std::string text() const;
  Error to_error() const { return Error(text()); }

  // Used by readers as the error travels outwards.
  void set_position(std::size_t line, std::size_t column);
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);

 private:
  ErrorKind kind_ = ErrorKind::kData;
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::string path_;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// How a met value is named in an invalid-type or invalid-value message.
std::string describe_null();
std::string describe_bool(bool value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);
inline std::string describe_sequence() { return "sequence"; }
inline std::string describe_map() { return "map"; }

// Data errors, unpositioned. `expected` is an expectation text such as
// "a string", "u32" or "struct Capability".
ReadError invalid_type(std::string_view unexpected, std::string_view expected);
ReadError invalid_value(std::string_view unexpected, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_field(std::string_view name, std::span<const std::string_view> expected);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// "struct Name with N elements" (singular for one).
std::string struct_expectation(std::string_view prefix, std::string_view name, std::size_t fields);

}  // namespace korvend::json

template <>
struct fmt::formatter<korvend::json::ReadError> : fmt::formatter<std::string_view> {
  auto format(const korvend::json::ReadError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
