// AppState: the daemon's one shared state, built once at start-up.
//
// Copying an AppState is cheap: configuration parts are plain values copied
// with it, every mutable part is a std::shared_ptr to one shared object, so
// all copies see the same registries, locks, channels, memory store, SQLite
// store, loop manager and kill switch. Copies may move to any thread; every
// shared part is safe to use from several threads at once.
//
// Lock order: event_persist_lock before the store's connection lock and
// before session_channels. The client-host map and the host channels are
// never held together (the host map is released before the channels are
// taken). Plain locks (session_grants, session_allow_all, the store's locks,
// the loop registry) are never held across a wait.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/async/async_locked.hpp"
#include "base/src/async/async_mutex.hpp"
#include "base/src/async/async_rw_lock.hpp"
#include "base/src/async/broadcast.hpp"
#include "base/src/async/cancel_signal.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/memory/records.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/settings.hpp"
#include "daemon/src/client_host.hpp"
#include "daemon/src/data_dir.hpp"
#include "daemon/src/kill_switch.hpp"
#include "daemon/src/loop_manager.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::daemon {

inline constexpr std::size_t kHostChannelCapacity = 512;
inline constexpr std::size_t kSessionChannelCapacity = 1024;
inline constexpr std::size_t kDashboardChannelCapacity = 64;

struct MemoryStore {
  std::vector<memory::MemoryEntry> entries;  // in journal order
  std::unordered_map<std::string, std::vector<float>> embeddings;
  // from-id -> (to-id, relation) pairs, each at most once, in first-seen order
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> links;
};

// The embeddings endpoint: the "regular" profile with the embedding model.
struct Embedder {
  llm::LlmConfig config;
  std::shared_ptr<llm::HttpClient> http;
};

struct TriageClient {
  llm::LlmClient client;
  llm::LlmConfig triage;
  llm::LlmConfig regular;
};

// Running work (a session run, a research run, ...), keyed by kind prefix
// and id in `active_runs`.
struct ActiveRun {
  std::string run_id;
  // Taken out (and fired) by the kill switch; the entry stays registered.
  std::optional<CancelSignal> cancel;
};

// What the session subsystem remembers of a session's host.
struct SessionHost {
  std::optional<std::string> host_id;
  std::optional<std::string> client_label;
};

using JsonBroadcast = Broadcast<nlohmann::json>;

// A durable session event handed to the bus and not stored yet.
struct PendingSessionEvent {
  std::string session_id;
  nlohmann::json event;
  // Set, with `result` (the event as broadcast), by the holder of
  // event_persist_lock that stored and broadcast it; read after taking it.
  bool done = false;
  nlohmann::json result;
};

// The durable events waiting for event_persist_lock, in the order they were
// published. Whoever holds the lock takes them all and stores them together.
struct PendingSessionEvents {
  std::mutex mu;
  std::vector<std::shared_ptr<PendingSessionEvent>> queue;  // guarded by mu
};

struct KillSwitch {
  AsyncRwLock lock;
  KillSwitchState state;  // read and changed only under `lock`
  // Taken before `lock` is released by a change and held while the file is
  // written, so files are written in the order the changes were made.
  AsyncMutex persist_lock;
};

struct AppState {
  std::shared_ptr<AsyncLocked<std::set<std::string>>> loop_sessions;
  std::shared_ptr<AsyncLocked<std::set<std::string>>> deleted_sessions;
  std::shared_ptr<AsyncLocked<std::map<std::string, SessionHost>>> session_hosts;
  std::shared_ptr<AsyncLocked<std::map<std::string, ActiveRun>>> active_runs;
  std::shared_ptr<AsyncLocked<std::map<std::string, CancelSignal>>> run_signals;
  std::shared_ptr<AsyncLocked<std::map<std::string, ClientHostEntry>>> client_hosts;
  std::shared_ptr<AsyncLocked<std::map<std::string, std::function<void(nlohmann::json)>>>>
      host_call_waiters;
  std::shared_ptr<AsyncLocked<std::map<std::string, JsonBroadcast>>> host_channels;
  std::shared_ptr<AsyncLocked<std::map<std::string, JsonBroadcast>>> session_channels;
  std::shared_ptr<AsyncMutex> event_persist_lock;
  std::shared_ptr<PendingSessionEvents> pending_session_events =
      std::make_shared<PendingSessionEvents>();
  std::shared_ptr<
      std::pair<std::mutex, std::map<std::string, std::vector<settings::ToolAllowRule>>>>
      session_grants;
  std::shared_ptr<std::pair<std::mutex, std::set<std::string>>> session_allow_all;
  std::shared_ptr<AsyncLocked<MemoryStore>> memory;
  std::filesystem::path memory_dir;
  std::filesystem::path data_dir;
  settings::AgentSettings settings;
  std::filesystem::path plugins_dir;
  std::shared_ptr<planner::Planner> planner;
  std::filesystem::path tool_audit_path;
  std::filesystem::path plan_transitions_path;
  std::filesystem::path eval_runs_path;
  std::filesystem::path regression_suite_path;
  std::filesystem::path research_runs_path;
  std::filesystem::path subagent_runs_path;
  std::optional<llm::LlmConfig> llm_config;
  std::optional<TriageClient> triage;
  std::optional<Embedder> embedder;
  std::optional<std::string> api_token;
  store::Store store;
  LoopManager loop_manager;
  JsonBroadcast dashboard_events;
  std::shared_ptr<KillSwitch> kill_switch;
};

// `links.jsonl` in the memory directory.
std::filesystem::path links_jsonl_path(const std::filesystem::path& memory_dir);
// `memories.jsonl` in the memory directory.
std::filesystem::path memories_jsonl_path(const std::filesystem::path& memory_dir);

// The "regular" profile of the settings document, or none.
std::optional<llm::LlmConfig> load_regular_llm_config(const nlohmann::json& document);

// Builds the state; never fails. Trouble with a file is reported on standard
// error and that part starts empty.
AppState build_app_state(const std::filesystem::path& plugins_dir,
                         std::shared_ptr<planner::Planner> planner, const DataPaths& paths,
                         std::optional<llm::LlmConfig> regular, settings::AgentSettings settings);

// The memory journal and link file as loaded at start-up (exposed for tests).
MemoryStore load_memory_store(const std::filesystem::path& memory_dir);

}  // namespace korvend::daemon
