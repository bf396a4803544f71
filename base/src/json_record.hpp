// Typed reading and writing of records, enums and tagged unions from one
// short declaration per type.
//
// A record is a plain struct with a constexpr field table found by
// argument-dependent lookup, declared next to the struct:
//
//   struct DisplayParam { std::string label; std::string json_path; DisplayFormatter formatter; };
//   constexpr auto json_record(json::Tag<DisplayParam>) {
//     return json::record<DisplayParam>("DisplayParam",
//                                       json::required("label", &DisplayParam::label),
//                                       json::required("json_path", &DisplayParam::json_path),
//                                       json::required("formatter", &DisplayParam::formatter));
//   }
//
// Fields are `required` or `defaulted`; a defaulted field that is absent keeps
// the value the struct's default member initializer gave it, so the defaults
// live in one place. std::optional members are never missing: absent or null
// reads as nullopt. A record reads from an object (unknown keys skipped, or
// refused with `.refusing_unknown_keys()`; duplicate keys refused) or from an
// array of its field values in declaration order (a short array fills
// defaults; surplus elements are an error). The value of a skipped key is
// only checked for syntax and nesting depth.
//
// Enums list their wire names in the order of their values (0, 1, ...):
//   constexpr auto json_enum(json::Tag<ExecutionPolicy>) {
//     return json::enum_names<ExecutionPolicy>("auto", "confirm", "deny", "proposal_only");
//   }
// and read from the string or from a one-member object {"name": null}.
//
// A tagged union is a std::variant of records whose kind is named by a tag
// member; its kind names are listed in the order of the alternatives, and
// each alternative's record name reads "Union::Variant":
//   constexpr auto json_union(json::Tag<LoopSchedule>) {
//     return json::tagged_union<LoopSchedule>("LoopSchedule", "kind", "interval", "clock",
//     "manual");
//   }
//
// Member types: bool, std::string, 8- to 64-bit integers, float ("f32"),
// double, nlohmann::json (any value), std::optional, std::vector,
// std::map<std::string, T>, and declared records, enums and unions. Anything
// else can provide `ReadResult<T> json_read(json::Tag<T>, json::Input&)` and
// `nlohmann::json json_write(const T&)`.
//
// Reading never throws; errors carry their path and, from text, their
// position. The tables are constexpr data; every function here is safe to
// call from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json_error.hpp"
#include "base/src/json_float.hpp"
#include "base/src/json_input.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_value_input.hpp"

namespace korvend::json {

template <class T>
struct Tag {};

// ---- declarations

enum class Presence { kRequired, kDefaulted };
// When writing: leave the key out for nullopt or a null JSON value (kWhenNone),
// or also for an empty text, list or map and a false boolean (kWhenEmpty).
enum class Omit { kNever, kWhenNone, kWhenEmpty };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
  Omit omit = Omit::kNever;

  constexpr Field omit_when_none() const {
    Field f = *this;
    f.omit = Omit::kWhenNone;
    return f;
  }
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit = Omit::kWhenEmpty;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, Presence::kRequired};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::kDefaulted};
}

template <class T, class... Ms>
struct RecordTable {
  std::string_view name;
  std::tuple<Field<T, Ms>...> fields;
  std::array<std::string_view, sizeof...(Ms)> names;
  bool refuse_unknown = false;

  constexpr RecordTable refusing_unknown_keys() const {
    RecordTable r = *this;
    r.refuse_unknown = true;
    return r;
  }
};

template <class T, class... Ms>
constexpr RecordTable<T, Ms...> record(std::string_view name, Field<T, Ms>... fields) {
  return {name, {fields...}, {fields.name...}};
}

template <class E, std::size_t N>
struct EnumTable {
  std::array<std::string_view, N> names;
};

template <class E, class... Names>
constexpr EnumTable<E, sizeof...(Names)> enum_names(Names... names) {
  static_assert(std::is_enum_v<E>);
  return {{std::string_view(names)...}};
}

template <class V, std::size_t N>
struct UnionTable {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> kinds;
};

template <class V, class... Kinds>
constexpr UnionTable<V, sizeof...(Kinds)> tagged_union(std::string_view name, std::string_view tag,
                                                       Kinds... kinds) {
  static_assert(std::variant_size_v<V> == sizeof...(Kinds), "one kind name per alternative");
  return {name, tag, {std::string_view(kinds)...}};
}

template <class T>
concept DeclaredRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires {
  json_enum(Tag<T>{});
};
template <class T>
concept DeclaredUnion = requires {
  json_union(Tag<T>{});
};
template <class T>
concept CustomReadable = requires(Input& in) {
  { json_read(Tag<T>{}, in) } -> std::same_as<ReadResult<T>>;
};
template <class T>
concept CustomWritable = requires(const T& v) {
  { json_write(v) } -> std::convertible_to<nlohmann::json>;
};

template <class T>
ReadResult<T> read_next(Input& in);

// The wire name of a declared enum value.
template <DeclaredEnum E>
std::string_view enum_name(E value);

// The kind name of the alternative that a declared union holds.
template <DeclaredUnion V>
std::string_view union_kind_name(const V& value);

namespace detail {

template <class T>
inline constexpr auto kRecord = json_record(Tag<T>{});
template <class T>
inline constexpr auto kEnum = json_enum(Tag<T>{});
template <class T>
inline constexpr auto kUnion = json_union(Tag<T>{});

}  // namespace detail

// The index of the alternative of union V whose kind is named `name` (exact,
// case-sensitive), or the unpositioned unknown-variant error listing the kinds.
template <DeclaredUnion V>
ReadResult<std::size_t> match_union_kind(std::string_view name) {
  constexpr auto& table = detail::kUnion<V>;
  for (std::size_t i = 0; i < table.kinds.size(); ++i) {
    if (table.kinds[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, table.kinds));
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool u = std::is_unsigned_v<T>;
  switch (sizeof(T)) {
    case 1:
      return u ? "u8" : "i8";
    case 2:
      return u ? "u16" : "i16";
    case 4:
      return u ? "u32" : "i32";
    default:
      return u ? "u64" : "i64";
  }
}

// Writing an enum value outside its name table is a programming error.
[[noreturn]] inline void enum_out_of_range() {
  std::fputs("korvend: enum value without a wire name written to JSON\n", stderr);
  std::abort();
}

template <class T>
ReadResult<T> read_integer(Input& in) {
  constexpr std::string_view name = integer_name<T>();
  auto n = in.read_number(name);
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto* u = std::get_if<std::uint64_t>(&*n)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(in.locate(invalid_value(describe_unsigned(*u), name)));
    }
    return static_cast<T>(*u);
  }
  if (auto* i = std::get_if<std::int64_t>(&*n)) {
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(in.locate(invalid_value(describe_signed(*i), name)));
    } else {
      if (*i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return std::unexpected(in.locate(invalid_value(describe_signed(*i), name)));
      }
      return static_cast<T>(*i);
    }
  }
  return std::unexpected(in.locate(invalid_type(describe_float(std::get<double>(*n)), name)));
}

// f32 and f64 take any JSON number, converted to the nearest value.
template <class F>
ReadResult<F> read_float(Input& in) {
  auto n = in.read_number(std::is_same_v<F, float> ? "f32" : "f64");
  if (!n) return std::unexpected(std::move(n.error()));
  return std::visit([](auto v) { return static_cast<F>(v); }, *n);
}

template <class V>
ReadResult<V> read_sequence(Input& in) {
  if (auto s = in.begin_array("a sequence"); !s) return std::unexpected(std::move(s.error()));
  V out;
  for (std::size_t i = 0;; ++i) {
    auto more = in.next_element();
    if (!more) return std::unexpected(in.abandon_array(std::move(more.error())));
    if (!*more) break;
    auto element = read_next<typename V::value_type>(in);
    if (!element) {
      element.error().prepend_index(i);
      return std::unexpected(in.abandon_array(std::move(element.error())));
    }
    out.push_back(std::move(*element));
  }
  if (auto s = in.end_array(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class M>
ReadResult<M> read_map(Input& in) {
  if (auto s = in.begin_object("a map"); !s) return std::unexpected(std::move(s.error()));
  M out;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(in.abandon_object(std::move(key.error())));
    if (!*key) break;
    if (out.contains(**key)) return std::unexpected(in.abandon_object(duplicate_field(**key)));
    if (auto s = in.enter_value(); !s) return std::unexpected(in.abandon_object(s.error()));
    auto value = read_next<typename M::mapped_type>(in);
    if (!value) {
      value.error().prepend_key(**key);
      return std::unexpected(in.abandon_object(std::move(value.error())));
    }
    out.emplace(std::move(**key), std::move(*value));
  }
  if (auto s = in.end_object(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Calls fn(std::integral_constant<std::size_t, I>{}) for I = 0 .. N-1: a loop
// over the fields of a record or the alternatives of a variant.
template <std::size_t N, class Fn>
constexpr void for_each_index(Fn&& fn) {
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (fn(std::integral_constant<std::size_t, Is>{}), ...);
  }
  (std::make_index_sequence<N>{});
}

template <class T, class M>
constexpr bool may_be_absent(const Field<T, M>& field) {
  return field.presence == Presence::kDefaulted || IsOptional<M>::value;
}

template <class T, class M>
ReadStatus read_member(Input& in, const Field<T, M>& field, T& out) {
  auto value = read_next<M>(in);
  if (!value) return std::unexpected(std::move(value.error()));
  out.*(field.member) = std::move(*value);
  return {};
}

// "struct Name" or, for the alternative of a tagged union, "struct variant Name".
inline std::string_view record_word(bool as_variant) {
  return as_variant ? "struct variant" : "struct";
}

template <class T>
const std::string& record_expectation(bool as_variant) {
  static const std::string plain = fmt::format("struct {}", kRecord<T>.name);
  static const std::string variant = fmt::format("struct variant {}", kRecord<T>.name);
  return as_variant ? variant : plain;
}

template <class T>
ReadResult<T> read_record_array(Input& in, bool as_variant) {
  constexpr auto& table = kRecord<T>;
  constexpr std::size_t n = std::tuple_size_v<decltype(table.fields)>;
  if (auto s = in.begin_array(record_expectation<T>(as_variant)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  T out{};
  ReadStatus status;
  // Once the array has ended, the remaining fields are all absent; a length
  // error names the number of elements the array had.
  std::size_t elements = 0;
  bool ended = false;
  for_each_index<n>([&](auto i) {
    if (!status) return;
    const auto& field = std::get<i>(table.fields);
    if (!ended) {
      auto more = in.next_element();
      if (!more) {
        status = std::unexpected(std::move(more.error()));
        return;
      }
      ended = !*more;
    }
    if (ended) {
      if (!may_be_absent(field)) {
        status = std::unexpected(
            invalid_length(elements, struct_expectation(record_word(as_variant), table.name, n)));
      }
      return;
    }
    ++elements;
    if (auto s = read_member(in, field, out); !s) {
      s.error().prepend_index(i);
      status = std::move(s);
    }
  });
  if (!status) return std::unexpected(in.abandon_array(std::move(status.error())));
  if (auto s = in.end_array(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
ReadResult<T> read_record_object(Input& in, bool as_variant) {
  constexpr auto& table = kRecord<T>;
  constexpr std::size_t n = std::tuple_size_v<decltype(table.fields)>;
  if (auto s = in.begin_object(record_expectation<T>(as_variant)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  T out{};
  std::array<bool, n> seen{};
  auto fail = [&](ReadError e) { return std::unexpected(in.abandon_object(std::move(e))); };
  for (;;) {
    auto key = in.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    std::size_t index = 0;
    while (index < n && table.names[index] != **key) ++index;
    if (index == n) {
      if (table.refuse_unknown) return fail(unknown_field(**key, table.names));
      if (auto s = in.enter_value(); !s) return fail(std::move(s.error()));
      if (auto s = in.skip_value(); !s) return fail(std::move(s.error()));
      continue;
    }
    if (seen[index]) return fail(duplicate_field(**key));
    if (auto s = in.enter_value(); !s) return fail(std::move(s.error()));
    ReadStatus status;
    for_each_index<n>([&](auto i) {
      if (i == index) status = read_member(in, std::get<i>(table.fields), out);
    });
    if (!status) {
      status.error().prepend_key(**key);
      return fail(std::move(status.error()));
    }
    seen[index] = true;
  }
  // The first missing field in declaration order is the one reported.
  std::optional<std::string_view> missing;
  for_each_index<n>([&](auto i) {
    if (!missing && !seen[i] && !may_be_absent(std::get<i>(table.fields))) missing = table.names[i];
  });
  if (missing) return fail(missing_field(*missing));
  if (auto s = in.end_object(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
ReadResult<T> read_record(Input& in, bool as_variant) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::kArray) return read_record_array<T>(in, as_variant);
  return read_record_object<T>(in, as_variant);
}

template <class V>
ReadResult<V> read_alternative(std::size_t index, Input& in) {
  ReadResult<V> result = std::unexpected(ReadError::data("no such alternative"));
  for_each_index<std::variant_size_v<V>>([&](auto i) {
    if (i != index) return;
    auto alternative = read_record<std::variant_alternative_t<i, V>>(in, true);
    if (!alternative) {
      result = std::unexpected(std::move(alternative.error()));
    } else {
      result = V(std::in_place_index<i>, std::move(*alternative));
    }
  });
  return result;
}

// The tag member may stand anywhere; the other members are set aside and read
// as the fields of the named kind once the object is complete. Errors in
// those fields therefore have no position of their own: the enclosing reader
// places them where reading stopped, after the union's value.
template <class V>
ReadResult<V> read_union(Input& in) {
  constexpr auto& table = kUnion<V>;
  static const std::string expected = fmt::format("internally tagged enum {}", table.name);
  auto match = [&](const std::string& name) -> ReadResult<std::size_t> {
    auto index = match_union_kind<V>(name);
    if (!index) return std::unexpected(in.locate(std::move(index.error())));
    return index;
  };
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == Kind::kArray) {
    // [tag, field values...]
    if (auto s = in.begin_array(expected); !s) return std::unexpected(std::move(s.error()));
    auto fail = [&](ReadError e) { return std::unexpected(in.abandon_array(std::move(e))); };
    auto more = in.next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(missing_field(table.tag));
    auto name = in.read_string("variant identifier");
    if (!name) return fail(std::move(name.error()));
    auto index = match(*name);
    if (!index) return fail(std::move(index.error()));
    nlohmann::ordered_json rest = nlohmann::ordered_json::array();
    for (std::size_t i = 1;; ++i) {
      auto next = in.next_element();
      if (!next) return fail(std::move(next.error()));
      if (!*next) break;
      auto value = in.read_value();
      if (!value) {
        value.error().prepend_index(i);
        return fail(std::move(value.error()));
      }
      rest.push_back(nlohmann::ordered_json(std::move(*value)));
    }
    if (auto s = in.end_array(); !s) return std::unexpected(std::move(s.error()));
    OrderedValueInput fields(rest);
    return read_alternative<V>(*index, fields);
  }

  if (auto s = in.begin_object(expected); !s) return std::unexpected(std::move(s.error()));
  auto fail = [&](ReadError e) { return std::unexpected(in.abandon_object(std::move(e))); };
  std::optional<std::size_t> index;
  nlohmann::ordered_json rest = nlohmann::ordered_json::object();
  for (;;) {
    auto key = in.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    bool is_tag = **key == table.tag;
    if (is_tag ? index.has_value() : rest.contains(**key)) return fail(duplicate_field(**key));
    if (auto s = in.enter_value(); !s) return fail(std::move(s.error()));
    if (is_tag) {
      auto name = in.read_string("variant identifier");
      if (!name) return fail(std::move(name.error()));
      auto found = match(*name);
      if (!found) return fail(std::move(found.error()));
      index = *found;
      continue;
    }
    auto value = in.read_value();
    if (!value) {
      value.error().prepend_key(**key);
      return fail(std::move(value.error()));
    }
    rest[std::move(**key)] = nlohmann::ordered_json(std::move(*value));
  }
  if (!index) return fail(missing_field(table.tag));
  if (auto s = in.end_object(); !s) return std::unexpected(std::move(s.error()));
  OrderedValueInput fields(rest);
  return read_alternative<V>(*index, fields);
}

template <class T>
constexpr bool dependent_false = false;

}  // namespace detail

// Reads the next value of type T from an input; for hand-written readers.
template <class T>
ReadResult<T> read_next(Input& in) {
  if constexpr (std::is_same_v<T, bool>) {
    return in.read_bool("a boolean");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.read_string("a string");
  } else if constexpr (detail::kIsInteger<T>) {
    return detail::read_integer<T>(in);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return detail::read_float<T>(in);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return in.read_value();
  } else if constexpr (detail::IsOptional<T>::value) {
    auto null = in.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return T(std::nullopt);
    auto value = read_next<typename T::value_type>(in);
    if (!value) return std::unexpected(std::move(value.error()));
    return T(std::move(*value));
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::read_sequence<T>(in);
  } else if constexpr (detail::IsStringMap<T>::value) {
    return detail::read_map<T>(in);
  } else if constexpr (DeclaredEnum<T>) {
    auto index = in.read_enum(detail::kEnum<T>.names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<T>(*index);
  } else if constexpr (DeclaredRecord<T>) {
    return detail::read_record<T>(in, false);
  } else if constexpr (DeclaredUnion<T>) {
    return detail::read_union<T>(in);
  } else if constexpr (CustomReadable<T>) {
    return json_read(Tag<T>{}, in);
  } else {
    static_assert(detail::dependent_false<T>, "no JSON reader declared for this type");
  }
}

// Reads text holding one value of type T (white space around it allowed).
template <class T>
ReadResult<T> read(std::string_view text) {
  TextReader in(text);
  auto value = read_next<T>(in);
  if (!value) return std::unexpected(in.locate(std::move(value.error())));
  if (auto end = in.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// Reads a T from a parsed value; errors have no position.
template <class T>
ReadResult<T> from_value(const nlohmann::json& value) {
  ValueInput in(value);
  return read_next<T>(in);
}

template <class T>
ReadResult<T> from_value(const nlohmann::ordered_json& value) {
  OrderedValueInput in(value);
  return read_next<T>(in);
}

// ---- writing

template <class J, class T>
J write_value(const T& value);

namespace detail {

template <class M>
bool is_none_member(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (std::is_same_v<M, nlohmann::json> ||
                       std::is_same_v<M, nlohmann::ordered_json>) {
    return m.is_null();
  } else {
    return false;
  }
}

template <class M>
bool is_empty_member(const M& m) {
  if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value || IsStringMap<M>::value) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else {
    return is_none_member(m);
  }
}

template <class J, class T>
void write_fields(J& out, const T& value) {
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          const auto& m = value.*(f.member);
          if (f.omit == Omit::kWhenEmpty && is_empty_member(m)) return;
          if (f.omit == Omit::kWhenNone && is_none_member(m)) return;
          out[std::string(f.name)] = write_value<J>(m);
        };
        (one(field), ...);
      },
      kRecord<T>.fields);
}

}  // namespace detail

// Builds the JSON form of a value. With nlohmann::ordered_json, record keys
// keep declaration order (the form for journals and files with a declared
// layout); with nlohmann::json they are sorted by bytes.
template <class J, class T>
J write_value(const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    return f32_value<J>(value);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, double> || detail::kIsInteger<T>) {
    return J(value);
  } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                       std::is_same_v<T, nlohmann::ordered_json>) {
    if constexpr (std::is_same_v<T, J>) {
      return value;
    } else {
      return J(value);
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) return J(nullptr);
    return write_value<J>(*value);
  } else if constexpr (detail::IsVector<T>::value) {
    J out = J::array();
    for (const auto& element : value) out.push_back(write_value<J>(element));
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    J out = J::object();
    for (const auto& [key, element] : value) out[key] = write_value<J>(element);
    return out;
  } else if constexpr (DeclaredEnum<T>) {
    return J(std::string(enum_name(value)));
  } else if constexpr (DeclaredRecord<T>) {
    J out = J::object();
    detail::write_fields(out, value);
    return out;
  } else if constexpr (DeclaredUnion<T>) {
    constexpr auto& table = detail::kUnion<T>;
    J out = J::object();
    out[std::string(table.tag)] = std::string(table.kinds[value.index()]);
    std::visit([&](const auto& alternative) { detail::write_fields(out, alternative); }, value);
    return out;
  } else if constexpr (CustomWritable<T>) {
    return J(json_write(value));
  } else {
    static_assert(detail::dependent_false<T>, "no JSON writer declared for this type");
  }
}

template <DeclaredEnum E>
std::string_view enum_name(E value) {
  auto index = static_cast<std::size_t>(value);
  const auto& names = detail::kEnum<E>.names;
  if (index >= names.size()) detail::enum_out_of_range();
  return names[index];
}

template <DeclaredUnion V>
std::string_view union_kind_name(const V& value) {
  return detail::kUnion<V>.kinds[value.index()];
}

// A dynamic value: keys sorted by bytes.
template <class T>
nlohmann::json to_value(const T& value) {
  return write_value<nlohmann::json>(value);
}

// Declaration order, for records written directly as text.
template <class T>
nlohmann::ordered_json to_ordered(const T& value) {
  return write_value<nlohmann::ordered_json>(value);
}

}  // namespace korvend::json

// ---- compiling a type's reader once
//
// Reading a record compiles read_next for it and for every type it holds,
// which can be most of the compile time of a file that does so. For a record
// or union read in several files, a header declares, at global scope,
//   KORVEND_JSON_EXTERN_READER(korvend::records::EvalSuiteRunRecord);
// and one .cpp compiles the reader with
//   KORVEND_JSON_INSTANTIATE_READER(korvend::records::EvalSuiteRunRecord);
// Files that call read, read_next or from_value (of a nlohmann::json) for the
// type then use that copy.
#define KORVEND_JSON_READER_(prefix, ...)                                                          \
  prefix template ::korvend::json::ReadResult<__VA_ARGS__> korvend::json::read_next<__VA_ARGS__>(  \
      ::korvend::json::Input&);                                                                    \
  prefix template ::korvend::json::ReadResult<__VA_ARGS__> korvend::json::read<__VA_ARGS__>(       \
      std::string_view);                                                                           \
  prefix template ::korvend::json::ReadResult<__VA_ARGS__> korvend::json::from_value<__VA_ARGS__>( \
      const nlohmann::json&)

#define KORVEND_JSON_EXTERN_READER(...) KORVEND_JSON_READER_(extern, __VA_ARGS__)
#define KORVEND_JSON_INSTANTIATE_READER(...) KORVEND_JSON_READER_(, __VA_ARGS__)

// ---- compiling a type's writer once
//
// The same for writing: a header declares KORVEND_JSON_EXTERN_WRITER(T) and
// one .cpp compiles write_value for T, in both key orders, with
// KORVEND_JSON_INSTANTIATE_WRITER(T).
#define KORVEND_JSON_WRITER_(prefix, ...)                                                 \
  prefix template nlohmann::json korvend::json::write_value<nlohmann::json, __VA_ARGS__>( \
      const __VA_ARGS__&);                                                                \
  prefix template nlohmann::ordered_json                                                  \
  korvend::json::write_value<nlohmann::ordered_json, __VA_ARGS__>(const __VA_ARGS__&)

#define KORVEND_JSON_EXTERN_WRITER(...) KORVEND_JSON_WRITER_(extern, __VA_ARGS__)
#define KORVEND_JSON_INSTANTIATE_WRITER(...) KORVEND_JSON_WRITER_(, __VA_ARGS__)

// The member types most records hold: every file that reads or writes a
// record would otherwise compile their readers and writers again. They are
// compiled once, in json_record.cpp.
#define KORVEND_JSON_MEMBER_(prefix, ...)                                                         \
  prefix template ::korvend::json::ReadResult<__VA_ARGS__> korvend::json::read_next<__VA_ARGS__>( \
      ::korvend::json::Input&);                                                                   \
  KORVEND_JSON_WRITER_(prefix, __VA_ARGS__)

#define KORVEND_JSON_MEMBER_TYPES_(prefix)                    \
  KORVEND_JSON_MEMBER_(prefix, bool);                         \
  KORVEND_JSON_MEMBER_(prefix, std::string);                  \
  KORVEND_JSON_MEMBER_(prefix, std::optional<std::string>);   \
  KORVEND_JSON_MEMBER_(prefix, std::vector<std::string>);     \
  KORVEND_JSON_MEMBER_(prefix, std::uint32_t);                \
  KORVEND_JSON_MEMBER_(prefix, std::uint64_t);                \
  KORVEND_JSON_MEMBER_(prefix, std::int64_t);                 \
  KORVEND_JSON_MEMBER_(prefix, std::optional<std::uint32_t>); \
  KORVEND_JSON_MEMBER_(prefix, std::optional<std::uint64_t>); \
  KORVEND_JSON_MEMBER_(prefix, std::optional<std::int64_t>);  \
  KORVEND_JSON_MEMBER_(prefix, double);                       \
  KORVEND_JSON_MEMBER_(prefix, std::optional<double>);        \
  KORVEND_JSON_MEMBER_(prefix, nlohmann::json);               \
  KORVEND_JSON_MEMBER_(prefix, std::optional<nlohmann::json>)

KORVEND_JSON_MEMBER_TYPES_(extern);
