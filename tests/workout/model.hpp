// The workout's scripted model: each answer is chosen from the seed, the
// session's key (the "[k=...]" mark of its first message) and how long its
// history is, so a run's answers do not depend on the order in which
// sessions ask. It notes what it saw (when each request came, what each
// answer was) for the checks, and flags at once what only it can see.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_provider.hpp"

namespace korvend::testing::workout {

inline constexpr char kHeldTool[] = "memory__memory_search";
inline constexpr char kHostTool[] = "widget_get_state";
// The model name that triage asks, when the seed sets one.
inline constexpr char kTriageModel[] = "triage-m";
// A tool answer longer than this never reaches the model: the result limit
// is at most 12,000 tokens, each at least a byte of a JSON string.
inline constexpr size_t kMaxToolAnswerBytes = 100000;

int64_t now_ms();     // wall clock, as the daemon stamps events
int64_t steady_ms();  // for spans

uint64_t mix(uint64_t x);
uint64_t hash_text(uint64_t seed, const std::string& text);

// The session key of a chat request: the mark in its first user message.
std::string key_of(const nlohmann::json& messages);

// What the last answer for a key was, and when its body was sent.
struct AnswerNote {
  int64_t arrived_ms = 0;  // wall clock
  int64_t ends_at_ms = 0;
  enum Kind { kText, kHeld, kHostCall } kind = kText;
};

struct ModelState {
  std::mutex mu;
  uint64_t seed = 0;
  struct Slot {
    int64_t busy_until = 0;  // steady ms the last answer's body is sent at
    int epoch = -1;
    // Whether the daemon hung up on the last request (a run that cuts its
    // request ends it): then it is no longer being answered.
    std::function<bool()> client_gone;
  };
  std::map<std::string, Slot> slots;
  std::map<std::string, int> epochs;  // bumped when the workout ends a session's run
  int all_epoch = 0;
  bool armed = false;
  // While armed: the requests of each key (a run going when the switch was
  // armed may have had one on the wire).
  std::map<std::string, int> asked_armed;
  // Every request's key and wall-clock arrival, for armed-asks-none.
  std::vector<std::pair<std::string, int64_t>> arrivals;
  std::map<std::string, AnswerNote> last_answer;
  std::vector<std::string> violations;

  void end_runs(const std::string& key);
  void end_all_runs();
  void set_armed(bool value);
  bool is_armed();
  std::vector<std::string> take_violations();
  // The wall-clock arrivals of requests for `key` at or after `from_ms`.
  std::vector<int64_t> arrivals_of(const std::string& key, int64_t from_ms);
  std::optional<AnswerNote> last_answer_of(const std::string& key);
};

FakeAnswer model_answer(ModelState& state, const ReceivedRequest& request);

}  // namespace korvend::testing::workout
