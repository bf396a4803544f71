// A daemon state for tests: built as start-up builds it, over a temporary
// data directory, with the store opened lazily from that directory. Header-
// only and used by the *_test.cpp files only; it brings every service
// header, so a test can reach any part of the state.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/src/error.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/config/data_dir.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/dashboard/service.hpp"
#include "daemon/src/events/service.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/loops/service.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/startup/build_app_state.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/store.hpp"
#include "daemon/src/store/testing.hpp"
#include "daemon/src/tools/service.hpp"

namespace korvend::daemon::testing {

inline AppState make_test_state(const std::filesystem::path& data_dir,
                                settings::AgentSettings agent = {}) {
  AppState state = build_app_state(data_dir / "plugins", nullptr, data_paths(data_dir),
                                   std::nullopt, std::move(agent));
  state.store.set_path(data_dir / store::kDatabaseFileName);
  return state;
}

// As make_test_state, with an embedder: the "regular" profile (OpenAI style,
// model "chat") at `base_url` and the agent setting `embedding_model`.
inline AppState make_test_state_with_embedder(const std::filesystem::path& data_dir,
                                              const std::string& base_url,
                                              const std::string& embedding_model) {
  llm::LlmConfig regular;
  regular.provider = "openai";
  regular.base_url = base_url;
  regular.model = "chat";
  settings::AgentSettings agent;
  agent.embedding_model = embedding_model;
  AppState state = build_app_state(data_dir / "plugins", nullptr, data_paths(data_dir),
                                   std::move(regular), std::move(agent));
  state.store.set_path(data_dir / store::kDatabaseFileName);
  return state;
}

// Inserts a sessions row (events need one: their table refers to it).
inline void add_session_row(const AppState& state, const std::string& id,
                            const std::string& status = "open") {
  Result<std::int64_t> done = store::with_connection(state.store, [&](store::Connection& conn) {
    return conn.execute(
        "INSERT INTO sessions(id, status, created_at_ms, updated_at_ms) VALUES (?1, ?2, 1, 1)", id,
        status);
  });
  if (!done) {
    std::fprintf(stderr, "add_session_row: %s\n", done.error().message().c_str());
    std::abort();
  }
}

}  // namespace korvend::daemon::testing
