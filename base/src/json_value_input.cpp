/*
 * Reads typed data out of an already parsed JSON value with one cursor and a stack of open
 * containers. next_ points at the value to be read; begin_object() and begin_array() push a frame
 * for it, and next_key() and next_element() then aim next_ at each child in turn. The reads leave
 * next_ where it is, so a caller has to step with one of those two before reading the next child.
 * Each successful begin needs one matching end or abandon call, which pops the frame.
 */
#include "base/src/json_value_input.hpp"

#include <algorithm>

#include "base/src/json_float.hpp"

namespace korvend::json {

template <class J>
std::string describe_value(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
      return describe_null();
    case J::value_t::boolean:
      return describe_bool(value.template get<bool>());
    case J::value_t::number_unsigned:
      return describe_unsigned(value.template get<std::uint64_t>());
    case J::value_t::number_integer:
      return describe_signed(value.template get<std::int64_t>());
    case J::value_t::number_float:
      return describe_float(value.template get<double>());
    case J::value_t::string:
      return describe_string(value.template get_ref<const std::string&>());
    case J::value_t::array:
      return describe_sequence();
    case J::value_t::object:
      return describe_map();
    case J::value_t::binary:
      // A 32-bit float is stored as a binary value, so it has to be recognised here or it would be
      // reported as a byte array.
      if (auto f = f32_of(value)) return describe_float(*f);
      return "byte array";
    case J::value_t::discarded:
      break;
  }
  return describe_null();
}

template <class J>
ReadError BasicValueInput<J>::wrong_type(std::string_view expected) const {
  return invalid_type(describe_value(*next_), expected);
}

template <class J>
ReadResult<Kind> BasicValueInput<J>::peek() {
  switch (next_->type()) {
    case J::value_t::boolean:
      return Kind::kBool;
    case J::value_t::number_unsigned:
    case J::value_t::number_integer:
    case J::value_t::number_float:
      return Kind::kNumber;
    case J::value_t::string:
      return Kind::kString;
    case J::value_t::array:
      return Kind::kArray;
    case J::value_t::object:
      return Kind::kObject;
    case J::value_t::binary:
      return f32_of(*next_) ? Kind::kNumber : Kind::kNull;
    default:
      return Kind::kNull;
  }
}

template <class J>
ReadResult<bool> BasicValueInput<J>::take_null() {
  return next_->is_null();
}

template <class J>
ReadResult<bool> BasicValueInput<J>::read_bool(std::string_view expected) {
  if (!next_->is_boolean()) return std::unexpected(wrong_type(expected));
  return next_->template get<bool>();
}

template <class J>
ReadResult<Number> BasicValueInput<J>::read_number(std::string_view expected) {
  // is_number_integer() is true for unsigned values too, so this test has to come first:
  // 18446744073709551615 read as std::int64_t would turn into -1.
  if (next_->is_number_unsigned()) return Number(next_->template get<std::uint64_t>());
  if (next_->is_number_integer()) {
    auto v = next_->template get<std::int64_t>();
    // Values built in code hold non-negative integers as signed ones too.
    if (v >= 0) return Number(static_cast<std::uint64_t>(v));
    return Number(v);
  }
  if (next_->is_number_float()) return Number(next_->template get<double>());
  if (auto f = f32_of(*next_)) return Number(static_cast<double>(*f));
  return std::unexpected(wrong_type(expected));
}

template <class J>
ReadResult<std::string> BasicValueInput<J>::read_string(std::string_view expected) {
  if (!next_->is_string()) return std::unexpected(wrong_type(expected));
  return next_->template get<std::string>();
}

template <class J>
ReadResult<nlohmann::json> BasicValueInput<J>::read_value() {
  // For ordered_json the copy is a conversion, and the result holds its members sorted by key
  // instead of in insertion order.
  if constexpr (std::is_same_v<J, nlohmann::json>) {
    return *next_;
  } else {
    return nlohmann::json(*next_);
  }
}

// There is nothing to consume: next_key() or next_element() has already moved the frame past the
// value being skipped.
template <class J>
ReadStatus BasicValueInput<J>::skip_value() {
  return {};
}

// Accepts a name either as a plain string or as the only key of a map whose value is null, and
// returns its position in names. With the names "a" and "b", both "b" and {"b": null} give 1,
// while {"b": 5} fails because its payload is not a unit.
template <class J>
ReadResult<std::size_t> BasicValueInput<J>::read_enum(std::span<const std::string_view> names) {
  auto match = [&](const std::string& name) -> ReadResult<std::size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::unexpected(unknown_variant(name, names));
    return static_cast<std::size_t>(it - names.begin());
  };
  if (next_->is_string()) return match(next_->template get_ref<const std::string&>());
  if (!next_->is_object()) return std::unexpected(wrong_type("string or map"));
  if (next_->size() != 1) {
    return std::unexpected(invalid_value(describe_map(), "map with a single key"));
  }
  auto member = next_->begin();
  auto index = match(member.key());
  if (!index) return index;
  if (!member.value().is_null()) {
    return std::unexpected(invalid_type(describe_value(member.value()), "unit"));
  }
  return index;
}

template <class J>
ReadStatus BasicValueInput<J>::begin_object(std::string_view expected) {
  if (!next_->is_object()) return std::unexpected(wrong_type(expected));
  frames_.push_back(Frame{next_, next_->begin()});
  return {};
}

template <class J>
ReadResult<std::optional<std::string>> BasicValueInput<J>::next_key() {
  Frame& frame = frames_.back();
  if (frame.member == frame.container->end()) return std::nullopt;
  std::string key = frame.member.key();
  // Take the value's address before stepping, since the iterator then refers to the following
  // member. The address stays valid because the container is borrowed and not modified here.
  next_ = &frame.member.value();
  ++frame.member;
  return key;
}

template <class J>
ReadStatus BasicValueInput<J>::enter_value() {
  return {};
}

template <class J>
ReadStatus BasicValueInput<J>::end_object() {
  frames_.pop_back();
  return {};
}

template <class J>
ReadStatus BasicValueInput<J>::begin_array(std::string_view expected) {
  if (!next_->is_array()) return std::unexpected(wrong_type(expected));
  frames_.push_back(Frame{next_, next_->end(), 0});
  return {};
}

template <class J>
ReadResult<bool> BasicValueInput<J>::next_element() {
  Frame& frame = frames_.back();
  if (frame.index >= frame.container->size()) return false;
  next_ = &(*frame.container)[frame.index++];
  return true;
}

// Pops the frame before checking for leftovers, so it is gone on failure as well. If two of three
// elements were taken, index is 2 and size is 3, and the error carries the full length 3.
template <class J>
ReadStatus BasicValueInput<J>::end_array() {
  Frame frame = frames_.back();
  frames_.pop_back();
  if (frame.index < frame.container->size()) {
    return std::unexpected(invalid_length(frame.container->size(), "fewer elements in array"));
  }
  return {};
}

template <class J>
ReadError BasicValueInput<J>::abandon_object(ReadError error) {
  frames_.pop_back();
  return error;
}

template <class J>
ReadError BasicValueInput<J>::abandon_array(ReadError error) {
  frames_.pop_back();
  return error;
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here; another J needs its own lines.
template class BasicValueInput<nlohmann::json>;
template class BasicValueInput<nlohmann::ordered_json>;
template std::string describe_value(const nlohmann::json&);
template std::string describe_value(const nlohmann::ordered_json&);

}  // namespace korvend::json
