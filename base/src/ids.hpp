// Random identifiers: version-4 UUIDs from the operating system's CSPRNG.
//
// Thread-safe. Failure of the random source is an invariant failure and ends
// the process; an identifier is never produced from weak randomness.
#pragma once

#include <string>
#include <string_view>

namespace korvend {

// A random version-4 UUID as 36 characters: lower-case hex digits in groups of
// 8, 4, 4, 4 and 12 joined by "-".
std::string uuid_v4();

// A random version-4 UUID as its 32 lower-case hex digits, without hyphens.
std::string uuid_v4_simple();

// True when `text` is a hyphenated UUID (36 characters, hex digits of either
// case, hyphens at positions 8, 13, 18 and 23). Any version is accepted.
bool is_uuid(std::string_view text);

}  // namespace korvend
