/*
 * Keeps both lists in one store: the pending list may be replaced until the first read promotes
 * it, after which new lists are dropped.
 */
#include "core/src/planner/plugin_prompts.hpp"

#include <mutex>

namespace korvend::planner {

namespace {

struct PromptStore {
  std::mutex mutex;
  std::optional<PromptLines> pending;
  std::optional<PromptLines> active;
};

PromptStore& store() {
  static PromptStore s;
  return s;
}

}  // namespace

void set_pending_plugin_prompts(PromptLines lines) {
  PromptStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.active) s.pending = std::move(lines);
}

std::optional<PromptLines> active_plugin_prompts() {
  PromptStore& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.active && s.pending) {
    s.active = std::move(s.pending);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    s.pending.reset();
  }
  return s.active;
}

}  // namespace korvend::planner
