#include "base/src/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvend {
namespace {

// Random bytes from OpenSSL's generator, drawn a few hundred at a time: one
// call costs about as much as filling the whole buffer, and a run makes ids
// by the dozen. Each thread has its own buffer and hands out every byte once.
// (The daemon's children exec at once: none makes ids from a copied buffer.)
void fill_random(uint8_t* out, std::size_t n) {
  thread_local std::array<uint8_t, 512> pool{};
  thread_local std::size_t used = pool.size();
  if (used + n > pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      std::fputs("korvend: the random number generator failed\n", stderr);
      std::abort();
    }
    used = 0;
  }
  std::memcpy(out, pool.data() + used, n);
  // Given out: not kept in memory longer than needed.
  std::memset(pool.data() + used, 0, n);
  used += n;
}

std::array<uint8_t, 16> random_v4_bytes() {
  std::array<uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

std::string to_hex(const std::array<uint8_t, 16>& b, bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
  }
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string uuid_v4() { return to_hex(random_v4_bytes(), true); }

std::string uuid_v4_simple() { return to_hex(random_v4_bytes(), false); }

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace korvend
