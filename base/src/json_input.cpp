/*
 * Names a number by the alternative it holds: 7 gives integer `7`, 1.5 gives floating point `1.5`.
 */
#include "base/src/json_input.hpp"

namespace korvend::json {

std::string describe_number(const Number& number) {
  if (auto* u = std::get_if<std::uint64_t>(&number)) return describe_unsigned(*u);
  if (auto* i = std::get_if<std::int64_t>(&number)) return describe_signed(*i);
  return describe_float(std::get<double>(number));
}

}  // namespace korvend::json
