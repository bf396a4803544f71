#include "base/src/json_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace korvend::json {
namespace {

// Lays out shortest digits `digits` (no sign, no leading zeros) whose last
// digit has decimal exponent `k`, choosing plain or scientific form by kk.
template <class F>
std::string layout(F value, int max_plain_kk, int min_plain_kk_exclusive) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // e.g. "-1.2345e+02", "5e-324"

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());  // exponent of the first digit
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // digits + exponent of the last digit
  int k = kk - n;      // exponent of the last digit

  if (k >= 0 && kk <= max_plain_kk) {
    out += digits;
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain_kk) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > min_plain_kk_exclusive && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double value) { return layout(value, 16, -5); }

std::string format_f32(float value) { return layout(value, 13, -6); }

}  // namespace korvend::json
