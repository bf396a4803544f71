#include "tests/workout/model.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/support/fake_provider_client.hpp"

namespace korvend::testing::workout {

using Json = nlohmann::json;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t hash_text(uint64_t seed, const std::string& text) {
  uint64_t h = mix(seed);
  for (unsigned char c : text) h = mix(h ^ c);
  return h;
}

namespace {

std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  return content.dump();
}

// The key of a subagent run, whose children share it: they ask at once, and
// each may have had a request on the wire when the kill switch was armed.
bool many_runs_share(const std::string& key) { return key.starts_with("sub-"); }

// Whether the request is the judge's (a scenario case with a rubric).
bool is_judge(const Json& messages) {
  for (const Json& m : messages) {
    if (text_of(m.value("content", Json())).find("# Rubric") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string key_of(const Json& messages) {
  for (const Json& m : messages) {
    if (m.value("role", "") != "user") continue;
    std::string text = text_of(m.value("content", Json()));
    size_t at = text.find("[k=");
    if (at == std::string::npos) continue;
    size_t end = text.find(']', at);
    if (end == std::string::npos) continue;
    return text.substr(at + 3, end - at - 3);
  }
  return "";
}

void ModelState::end_runs(const std::string& key) {
  std::lock_guard lock(mu);
  ++epochs[key];
}

void ModelState::end_all_runs() {
  std::lock_guard lock(mu);
  ++all_epoch;
}

void ModelState::set_armed(bool value) {
  std::lock_guard lock(mu);
  if (armed != value) asked_armed.clear();
  armed = value;
}

bool ModelState::is_armed() {
  std::lock_guard lock(mu);
  return armed;
}

std::vector<std::string> ModelState::take_violations() {
  std::lock_guard lock(mu);
  return std::exchange(violations, {});
}

std::vector<int64_t> ModelState::arrivals_of(const std::string& key, int64_t from_ms) {
  std::lock_guard lock(mu);
  std::vector<int64_t> out;
  for (const auto& [k, at] : arrivals) {
    if (k == key && at >= from_ms) out.push_back(at);
  }
  return out;
}

std::optional<AnswerNote> ModelState::last_answer_of(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = last_answer.find(key);
  if (it == last_answer.end()) return std::nullopt;
  return it->second;
}

FakeAnswer model_answer(ModelState& state, const ReceivedRequest& request) {
  const int64_t arrived = now_ms();
  Json body = request.json();
  Json messages = body.value("messages", Json::array());
  std::string key = key_of(messages);
  uint64_t h = hash_text(state.seed, key + "#" + std::to_string(messages.size()));
  // Tool answers since the last user message.
  int answers = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it).value("role", "") == "user") break;
    answers += (*it).value("role", "") == "tool";
  }
  const int delays[] = {0, 0, 150, 600, 1200};
  int delay = delays[(h >> 8) % 5];
  // A scenario turn's limit is one second: its model answers its step close
  // to it (and its triage and judge at once), so that the turn's own end and
  // its timeout meet.
  const int near_limit[] = {700, 800, 850, 900};
  if (key.starts_with("scn-")) {
    delay = body.value("stream", false) ? near_limit[(h >> 8) % 4] : 0;
  }
  const bool triage = body.value("model", "") == kTriageModel && !body.value("stream", false);
  if (triage) delay = 0;
  AnswerNote note{arrived, arrived + delay, AnswerNote::kText};
  std::string too_long;
  for (const Json& m : messages) {
    if (m.value("role", "") != "tool") continue;
    std::string text = text_of(m.value("content", Json()));
    if (text.size() > kMaxToolAnswerBytes) too_long = m.value("tool_call_id", "?");
  }
  FakeAnswer answer = answer_step("answer " + std::to_string(h % 1000));
  int pick = static_cast<int>(h % 100);
  std::string id = "call_" + std::to_string(messages.size()) + "_" + std::to_string(h % 997);
  if (body.value("stream", false) && !key.empty() && answers < 2) {
    if (pick < 25) {
      // Queries vary, so that an approval's rule for one (its scope
      // `session` or `always`) leaves most later calls held.
      answer = openai_tool_calls_stream(
          {{id, kHeldTool, {{"query", "q" + std::to_string((h >> 16) % 100)}}}});
      note.kind = AnswerNote::kHeld;
    } else if (pick < 50) {
      answer = openai_tool_calls_stream({{id, kHostTool, Json::object()}});
      note.kind = AnswerNote::kHostCall;
    } else if (pick < 56) {
      answer = openai_tool_calls_stream(
          {{id + "a", kHeldTool, {{"query", "a"}}}, {id + "b", kHeldTool, {{"query", "b"}}}});
      note.kind = AnswerNote::kHeld;
    }
  }
  {
    std::lock_guard lock(state.mu);
    state.arrivals.emplace_back(key, arrived);
    if (!key.empty()) state.last_answer[key] = note;
    if (!too_long.empty()) {
      state.violations.push_back("result-limit: the model was sent the answer of call " + too_long +
                                 " of session " + key + " whole, over the limit");
    }
    // A run going when the switch was armed may have had one request on the
    // wire (a subagent's children each one); more is a run the switch did
    // not stop.
    if (state.armed && !many_runs_share(key) && ++state.asked_armed[key] > 1) {
      state.violations.push_back("armed-asks-none: the model was asked again for session " +
                                 (key.empty() ? std::string("?") : key) +
                                 " while the kill switch was armed");
    }
    if (!key.empty() && !many_runs_share(key)) {
      int epoch = state.epochs[key] + state.all_epoch * 100000;
      ModelState::Slot& slot = state.slots[key];
      if (slot.epoch == epoch && slot.busy_until > steady_ms() &&
          !(slot.client_gone && slot.client_gone())) {
        state.violations.push_back("one-run-per-slot: the model was asked for session " + key +
                                   " while its previous request was still being answered");
      }
      slot.epoch = epoch;
      slot.busy_until = steady_ms() + delay;
      slot.client_gone = answered_client_gone();
    }
  }
  if (triage) {
    const char* const grades[] = {"easy", "medium", "hard"};
    return openai_text_answer(grades[h % 3], 11, 1);
  }
  // A request that does not ask for a stream (a research expert's, a
  // synthesis, a plan, the judge) gets one JSON answer, as from a provider.
  if (!body.value("stream", false)) {
    std::string text = "answer " + std::to_string(h % 1000);
    if (is_judge(messages)) {
      text = Json{
          {"dimensions",
           {{{"dimension", "GoalAchievement"}, {"score", 1 + h % 5}, {"reasoning", "r"}}}},
          {"notes",
           "n"}}.dump();
    }
    return openai_text_answer(text, 11, 3).after(std::chrono::milliseconds(delay));
  }
  return std::move(answer).after(std::chrono::milliseconds(delay));
}

}  // namespace korvend::testing::workout
