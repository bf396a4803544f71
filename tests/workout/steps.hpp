// The workout's steps: what a client, a client host and the user's machine
// can do to a few sessions, as text a failure prints and a replay reads
// ("<seed>:<step>;<step>;..."), and the seeded generator of random
// sequences of them.
//
// A step whose kind joins names with '+' ("approve+reject 0 always") is a
// pair or a triple of requests released at the same instant, each from its
// own client (connection), on the held call or the session its first number
// picks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvend::testing::workout {

inline constexpr const char* kScopes[] = {"once", "session", "session_all", "always"};
inline constexpr const char* kHostModes[] = {"right", "late", "twice", "unknown", "big"};
inline constexpr int kHostModeCount = 5;
inline constexpr const char* kFaultKinds[] = {"sqlite", "file"};
// What a `register` step registers: the desk host again (its queued calls
// stay), a second host offering the same tool, or one that never connects.
inline constexpr const char* kRegistrations[] = {"again", "second", "idle"};

struct Step {
  std::string kind;
  int a = 0;
  int b = 0;
  int c = 0;
};

// Whether the step's requests are sent at once.
bool is_together(const Step& s);

std::string format_step(const Step& s);
std::optional<Step> parse_step(const std::string& text);
std::string format_steps(uint64_t seed, const std::vector<Step>& steps);
// "<seed>:<step>;<step>;..."
std::pair<uint64_t, std::vector<Step>> parse_steps(const std::string& text);

// A random sequence of `count` steps; KORVEND_WORKOUT_KINDS="post,approve,..."
// draws from those kinds only.
std::vector<Step> generate(uint64_t seed, size_t count);

}  // namespace korvend::testing::workout
