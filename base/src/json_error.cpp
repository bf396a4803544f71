/*
 * Builds the reader's error values and their message texts. The describe functions name the value
 * that was met, the factory functions put that name and the expectation into one sentence, and
 * each such data error starts without position or path. As the error travels outwards, the readers
 * add the position and put path segments in front.
 */
#include "base/src/json_error.hpp"

#include "base/src/json_float.hpp"
#include "base/src/json_text.hpp"

namespace korvend::json {
namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // Callers handle an empty list themselves; here it would give "one of " with nothing after it.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

ReadError ReadError::syntax(std::string message, std::size_t line, std::size_t column) {
  ReadError e;
  e.kind_ = ErrorKind::kSyntax;
  e.message_ = std::move(message);
  e.line_ = line;
  e.column_ = column;
  return e;
}

ReadError ReadError::data(std::string message) {
  ReadError e;
  e.message_ = std::move(message);
  return e;
}

// The path is not part of the text; whoever wants it must ask for path().
std::string ReadError::text() const {
  if (!has_position()) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

void ReadError::set_position(std::size_t line, std::size_t column) {
  line_ = line;
  column_ = column;
}

// Called from the innermost member outwards, so the new segment goes in front. A dot is added only
// before another key: "hooks" before "[0].action" gives "hooks[0].action", and "a" before "b"
// gives "a.b".
void ReadError::prepend_key(std::string_view key) {
  if (path_.empty()) {
    path_ = key;
  } else if (path_.front() == '[') {
    path_.insert(0, key);
  } else {
    path_.insert(0, std::string(key) + ".");
  }
}

// The dot belongs to the key that follows: index 0 before "action" gives "[0].action", but before
// "[1]" it gives "[0][1]".
void ReadError::prepend_index(std::size_t index) {
  std::string segment = fmt::format("[{}]", index);
  if (!path_.empty() && path_.front() != '[') segment += '.';
  path_.insert(0, segment);
}

std::string describe_null() { return "null"; }
std::string describe_bool(bool value) { return fmt::format("boolean `{}`", value); }
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
// format_f64 keeps a fraction on whole numbers, so 1.0 is told apart from the integer `1` in a
// message.
std::string describe_float(double value) {
  return fmt::format("floating point `{}`", format_f64(value));
}
std::string describe_string(std::string_view value) { return "string " + quote_for_message(value); }

ReadError invalid_type(std::string_view unexpected, std::string_view expected) {
  return ReadError::data(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

ReadError invalid_value(std::string_view unexpected, std::string_view expected) {
  return ReadError::data(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return ReadError::data(fmt::format("invalid length {}, expected {}", length, expected));
}

ReadError missing_field(std::string_view name) {
  return ReadError::data(fmt::format("missing field `{}`", name));
}

ReadError duplicate_field(std::string_view name) {
  return ReadError::data(fmt::format("duplicate field `{}`", name));
}

// The empty list has its own wording because one_of needs at least one name.
ReadError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return ReadError::data(fmt::format("unknown field `{}`, there are no fields", name));
  }
  return ReadError::data(fmt::format("unknown field `{}`, expected {}", name, one_of(expected)));
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return ReadError::data(fmt::format("unknown variant `{}`, there are no variants", name));
  }
  return ReadError::data(fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

std::string struct_expectation(std::string_view prefix, std::string_view name, std::size_t fields) {
  return fmt::format("{} {} with {} element{}", prefix, name, fields, fields == 1 ? "" : "s");
}

}  // namespace korvend::json
