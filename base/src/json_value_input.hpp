// Typed reading from an already parsed dynamic value (a stored document, the
// `agent` member of settings.json, members set aside by a tagged union).
//
// Errors carry the same messages and paths as when reading text, but no
// position. Works over nlohmann::json and nlohmann::ordered_json.
//
// Borrows the value, which must outlive the input; one thread at a time.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/src/json_input.hpp"

namespace korvend::json {

template <class J>
class BasicValueInput final : public Input {
 public:
  explicit BasicValueInput(const J& root) : next_(&root) {}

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
  ReadError locate(ReadError error) override { return error; }

 private:
  struct Frame {
    const J* container;
    typename J::const_iterator member;  // objects
    std::size_t index = 0;              // arrays
  };

  ReadError wrong_type(std::string_view expected) const;

  const J* next_;  // the value the next read consumes
  std::vector<Frame> frames_;
};

using ValueInput = BasicValueInput<nlohmann::json>;
using OrderedValueInput = BasicValueInput<nlohmann::ordered_json>;

extern template class BasicValueInput<nlohmann::json>;
extern template class BasicValueInput<nlohmann::ordered_json>;

// How a value is named in an invalid-type message ("integer `5`", "map", ...).
template <class J>
std::string describe_value(const J& value);

}  // namespace korvend::json
