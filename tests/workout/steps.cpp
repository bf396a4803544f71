#include "tests/workout/steps.hpp"

#include <cstdlib>
#include <random>
#include <sstream>

namespace korvend::testing::workout {

namespace {

int index_of(const char* const* names, int count, const std::string& name) {
  for (int i = 0; i < count; ++i) {
    if (name == names[i]) return i;
  }
  return 0;
}

// Kinds whose number picks a session (or its held call).
bool takes_session(const std::string& kind) {
  return kind == "post" || kind == "reject" || kind == "expire" || kind == "abort" ||
         kind == "delete" || kind == "wait" || kind == "slow" || kind == "quick" || kind == "own";
}

// Together kinds that carry an approval's scope.
bool takes_scope(const std::string& kind) {
  return kind == "approve" ||
         (kind.find('+') != std::string::npos && kind.find("approve") != std::string::npos);
}

}  // namespace

bool is_together(const Step& s) { return s.kind.find('+') != std::string::npos; }

std::string format_step(const Step& s) {
  std::ostringstream out;
  out << s.kind;
  if (takes_scope(s.kind)) {
    out << ' ' << s.a << ' ' << kScopes[s.b % 4];
  } else if (takes_session(s.kind) || is_together(s)) {
    out << ' ' << s.a;
  } else if (s.kind == "host") {
    out << ' ' << s.a << ' ' << kHostModes[s.b % kHostModeCount];
  } else if (s.kind == "fault" || s.kind == "restart_fault") {
    out << ' ' << kFaultKinds[s.a % 2] << ' ' << s.b << ' ' << s.c;
  } else if (s.kind == "register") {
    out << ' ' << kRegistrations[s.a % 3];
  } else if (s.kind == "scenario" && s.a % 2 == 1) {
    out << " judged";
  }
  return out.str();
}

std::optional<Step> parse_step(const std::string& text) {
  std::istringstream in(text);
  Step s;
  if (!(in >> s.kind)) return std::nullopt;
  std::string word;
  if (takes_scope(s.kind)) {
    in >> s.a >> word;
    s.b = index_of(kScopes, 4, word);
  } else if (s.kind == "host") {
    in >> s.a >> word;
    s.b = index_of(kHostModes, kHostModeCount, word);
  } else if (s.kind == "fault" || s.kind == "restart_fault") {
    in >> word >> s.b >> s.c;
    s.a = index_of(kFaultKinds, 2, word);
  } else if (s.kind == "register") {
    in >> word;
    s.a = index_of(kRegistrations, 3, word);
  } else if (s.kind == "scenario") {
    s.a = (in >> word) && word == "judged" ? 1 : 0;
  } else if (s.kind == "research" || s.kind == "subagent") {
  } else {
    in >> s.a;
  }
  return s;
}

std::string format_steps(uint64_t seed, const std::vector<Step>& steps) {
  std::string out = std::to_string(seed) + ":";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? ";" : "") + format_step(steps[i]);
  return out;
}

std::pair<uint64_t, std::vector<Step>> parse_steps(const std::string& text) {
  size_t colon = text.find(':');
  uint64_t seed = std::stoull(text.substr(0, colon));
  std::vector<Step> steps;
  std::istringstream in(colon == std::string::npos ? "" : text.substr(colon + 1));
  for (std::string item; std::getline(in, item, ';');) {
    if (std::optional<Step> s = parse_step(item)) steps.push_back(*s);
  }
  return {seed, steps};
}

// Weights keep messages, decisions and host results the common steps, and
// crashes, faults and bulk deletes rare.
std::vector<Step> generate(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  struct Kind {
    const char* name;
    int weight;
  };
  // A research and a subagent run are no session's runs; restart_fault is a
  // restart whose start-up meets a write fault; slow makes every store write
  // take longer (a slow disk), which widens the gaps between a run's commits.
  // quick approves a held call as soon as it is listed; own starts a session
  // made for the second host; register registers a host (again, a second
  // one, or one that never connects).
  const Kind kinds[] = {{"post", 24},
                        {"approve", 12},
                        {"reject", 6},
                        {"expire", 1},
                        {"abort", 7},
                        {"delete", 3},
                        {"delete_all", 1},
                        {"arm", 2},
                        {"disarm", 3},
                        {"fire", 5},
                        {"scenario", 3},
                        {"host", 12},
                        {"kill", 3},
                        {"fault", 4},
                        {"wait", 10},
                        {"research", 2},
                        {"subagent", 1},
                        {"restart_fault", 1},
                        {"slow", 1},
                        {"quick", 3},
                        {"own", 1},
                        {"register", 2},
                        {"reject+reject", 2},
                        {"approve+reject", 3},
                        {"approve+approve", 2},
                        {"stale+stale", 1},
                        {"approve+abort", 2},
                        {"reject+abort", 2},
                        {"post+approve", 2},
                        {"post+delete", 2},
                        {"post+post", 2},
                        {"abort+host", 2},
                        {"delete_all+fire", 1},
                        {"arm+approve", 1},
                        {"approve+reject+abort", 1},
                        {"abort+post", 2}};
  std::string only =
      std::getenv("KORVEND_WORKOUT_KINDS") ? std::getenv("KORVEND_WORKOUT_KINDS") : "";
  auto weight = [&](const Kind& k) {
    if (only.empty()) return k.weight;
    return ("," + only + ",").find(std::string(",") + k.name + ",") == std::string::npos ? 0
                                                                                         : k.weight;
  };
  int total = 0;
  for (const Kind& k : kinds) total += weight(k);
  std::vector<Step> steps;
  for (size_t i = 0; i < count; ++i) {
    int pick = static_cast<int>(rng() % total);
    const Kind* kind = &kinds[0];
    for (const Kind& k : kinds) {
      if (pick < weight(k)) {
        kind = &k;
        break;
      }
      pick -= weight(k);
    }
    Step s{kind->name};
    s.a = static_cast<int>(rng() % 8);
    s.b = static_cast<int>(rng() % 4);
    if (takes_scope(s.kind)) s.b = static_cast<int>(rng() % 10) < 7 ? 0 : s.b;  // mostly once
    if (s.kind == "host") s.b = static_cast<int>(rng() % kHostModeCount);
    if (s.kind == "register") s.a = static_cast<int>(rng() % 3);
    if (s.kind == "scenario") s.a = static_cast<int>(rng() % 2);
    if (s.kind == "wait") s.a = 100 + static_cast<int>(rng() % 12) * 100;
    if (s.kind == "fault") {
      s.a = static_cast<int>(rng() % 2);
      s.b = static_cast<int>(rng() % (s.a == 0 ? 40 : 4));
      s.c = 1 + static_cast<int>(rng() % 3);
    }
    if (s.kind == "slow") s.a = (static_cast<int>(rng() % 3)) * 15;  // ms a write
    if (s.kind == "restart_fault") {
      // Start-up writes little: a fault early in its writes, failing a few
      // of them or (0) all until the next restart.
      s.a = static_cast<int>(rng() % 4) == 0 ? 1 : 0;
      s.b = static_cast<int>(rng() % (s.a == 0 ? 16 : 3));
      s.c = static_cast<int>(rng() % 4);
    }
    steps.push_back(s);
  }
  return steps;
}

}  // namespace korvend::testing::workout
