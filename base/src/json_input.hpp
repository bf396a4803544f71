// The source a typed reader pulls JSON from, one token-level step at a time.
//
// Two implementations: TextReader (json_reader.hpp) streams over text and
// gives errors their line and column; ValueInput (json_value_input.hpp) walks
// an already parsed value and gives errors no position. Typed readers
// (json_record.hpp) are written once against this interface.
//
// Protocol: every begin_object/begin_array is closed by exactly one
// end_object/end_array or, when reading inside it failed, abandon_object/
// abandon_array. After next_key() yields a key, enter_value() must be called
// before the member's value is read or skipped.
//
// An Input is used by one thread at a time and does not own its source.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json_error.hpp"

namespace korvend::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON number as read: integers stay exact (non-negative ones unsigned,
// negative ones signed); anything with a fraction or an exponent, integers
// beyond 64 bits and -0 are doubles.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

std::string describe_number(const Number& number);

class Input {
 public:
  virtual ~Input() = default;

  // The kind of the next value without consuming it. Fails at the end of the
  // input or on a byte that cannot begin a value.
  virtual ReadResult<Kind> peek() = 0;
  // Consumes the next value if it is null and says whether it was.
  virtual ReadResult<bool> take_null() = 0;

  // Scalars; a value of another type fails with an invalid-type error naming
  // `expected`.
  virtual ReadResult<bool> read_bool(std::string_view expected) = 0;
  virtual ReadResult<Number> read_number(std::string_view expected) = 0;
  virtual ReadResult<std::string> read_string(std::string_view expected) = 0;
  // Any value, as a dynamic value (duplicate keys refused).
  virtual ReadResult<nlohmann::json> read_value() = 0;
  virtual ReadStatus skip_value() = 0;
  // An enum value: one of `names` as a string, or a one-member object whose
  // key is the name and whose value is null. Returns the index into `names`.
  virtual ReadResult<std::size_t> read_enum(std::span<const std::string_view> names) = 0;

  virtual ReadStatus begin_object(std::string_view expected) = 0;
  // The next member's key, or nullopt at the end of the object.
  virtual ReadResult<std::optional<std::string>> next_key() = 0;
  virtual ReadStatus enter_value() = 0;
  virtual ReadStatus end_object() = 0;

  virtual ReadStatus begin_array(std::string_view expected) = 0;
  // Whether another element follows.
  virtual ReadResult<bool> next_element() = 0;
  virtual ReadStatus end_array() = 0;

  // Leave a container whose reading failed with `error`, and return the
  // error positioned where reading stopped (if it had no position yet).
  virtual ReadError abandon_object(ReadError error) = 0;
  virtual ReadError abandon_array(ReadError error) = 0;

  // Gives an unpositioned error the current position.
  virtual ReadError locate(ReadError error) = 0;
};

}  // namespace korvend::json
