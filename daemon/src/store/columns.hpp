// Declarative reading of a result row into a struct: one short column table
// per row type, declared next to the query whose select list it follows.
//
//   struct GoalRow { std::string id; std::optional<std::string> parent_id; ...
//   }; inline constexpr auto kGoalColumns = row_columns<GoalRow>(
//       column(0, &GoalRow::id), column(1, &GoalRow::parent_id), ...);
//   Result<GoalRow> goal = read_row(stmt, kGoalColumns);
//
// Each column is read with the Statement reader that fits its member's type
// (std::int64_t: column_integer, double: column_real, std::optional<double>:
// column_optional_real, std::string: column_text, std::optional<std::string>:
// column_optional_text, bool: column_flag, std::vector<std::uint8_t>:
// column_blob) in the order the table lists them, so when several columns
// are bad the first listed is the one reported. `converted<Raw>(index,
// &T::member, fn)` reads the column as Raw and stores fn(raw) for columns
// whose stored form differs from the member's. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/sqlite.hpp"

namespace korvend::store {

template <class M>
struct ColumnReader;
template <>
struct ColumnReader<std::int64_t> {
  static Result<std::int64_t> read(const Statement& s, int i) { return s.column_integer(i); }
};
template <>
struct ColumnReader<double> {
  static Result<double> read(const Statement& s, int i) { return s.column_real(i); }
};
template <>
struct ColumnReader<std::optional<double>> {
  static Result<std::optional<double>> read(const Statement& s, int i) {
    return s.column_optional_real(i);
  }
};
template <>
struct ColumnReader<std::string> {
  static Result<std::string> read(const Statement& s, int i) { return s.column_text(i); }
};
template <>
struct ColumnReader<std::optional<std::string>> {
  static Result<std::optional<std::string>> read(const Statement& s, int i) {
    return s.column_optional_text(i);
  }
};
template <>
struct ColumnReader<bool> {
  static Result<bool> read(const Statement& s, int i) { return s.column_flag(i); }
};
template <>
struct ColumnReader<std::vector<std::uint8_t>> {
  static Result<std::vector<std::uint8_t>> read(const Statement& s, int i) {
    return s.column_blob(i);
  }
};

template <class T, class M>
struct Column {
  int index;
  M T::*member;
};

template <class Raw, class T, class M, class F>
struct ConvertedColumn {
  int index;
  M T::*member;
  F convert;  // Raw -> M
};

template <class T, class M>
constexpr Column<T, M> column(int index, M T::*member) {
  return {index, member};
}

template <class Raw, class T, class M, class F>
constexpr ConvertedColumn<Raw, T, M, F> converted(int index, M T::*member, F convert) {
  return {index, member, convert};
}

template <class T, class... Cs>
struct RowColumns {
  std::tuple<Cs...> columns;
};

template <class T, class... Cs>
constexpr RowColumns<T, Cs...> row_columns(Cs... columns) {
  return {{columns...}};
}

namespace detail {

template <class T, class M>
Status read_column_into(const Statement& row, T& out, const Column<T, M>& c) {
  Result<M> value = ColumnReader<M>::read(row, c.index);
  if (!value) return fail(std::move(value.error()));
  out.*c.member = std::move(*value);
  return {};
}

template <class Raw, class T, class M, class F>
Status read_column_into(const Statement& row, T& out, const ConvertedColumn<Raw, T, M, F>& c) {
  Result<Raw> raw = ColumnReader<Raw>::read(row, c.index);
  if (!raw) return fail(std::move(raw.error()));
  out.*c.member = c.convert(std::move(*raw));
  return {};
}

}  // namespace detail

// The current row of `row` read by the table; the first failing column (in
// table order) fails the row.
template <class T, class... Cs>
Result<T> read_row(const Statement& row, const RowColumns<T, Cs...>& table) {
  T out{};
  Status status;
  std::apply(
      [&](const Cs&... columns) {
        ((status = status ? detail::read_column_into(row, out, columns) : status), ...);
      },
      table.columns);
  if (!status) return fail(std::move(status.error()));
  return out;
}

// A row mapper (const Statement& -> Result<T>) for collect_rows and next_row.
template <class T, class... Cs>
auto row_reader(const RowColumns<T, Cs...>& table) {
  return [&table](const Statement& row) { return read_row(row, table); };
}

}  // namespace korvend::store
