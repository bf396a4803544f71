/*
 * Loads the memory store from its two journals, derives the optional model clients from the
 * "regular" profile, and puts both into an AppState. A journal that is missing or can't be read
 * leaves its part of the store empty, and a malformed line costs only that line. The embedder and
 * the triage client each start from a copy of the profile and are simply absent when it, or their
 * own model setting, is not there. The state takes over the settings first, and the clients are
 * then built from the state's copy.
 */
#include "daemon/src/state.hpp"

#include <cstdio>

#include "base/src/fs.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/auth_headers.hpp"
#include "core/src/llm/profile.hpp"
#include "daemon/src/plugins.hpp"

namespace korvend::daemon {

namespace {

void print_err(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Reads a journal whose lines are records of type T. A missing file gives
// nothing; an unreadable one is reported with `unreadable_line`; each bad
// line with `bad_line`. Returns the records and the number of bad lines.
template <class T>
std::pair<std::vector<T>, size_t> read_lines(const std::filesystem::path& path,
                                             const char* unreadable_prefix,
                                             const char* bad_line_prefix, bool with_path) {
  std::vector<T> records;
  // Three outcomes: an error is reported, an empty optional means there is no file and stays
  // silent, and otherwise the text is parsed line by line.
  Result<std::optional<std::string>> text = fs::read_file_text_if_exists(path);
  if (!text) {
    print_err(with_path ? fmt::format("{}{}: {}", unreadable_prefix, path.string(),
                                      text.error().message())
                        : fmt::format("{}{}", unreadable_prefix, text.error().message()));
    // An empty list with a count of 0, so the caller adds no message about skipped lines to the
    // one just printed.
    return {};
  }
  if (!*text) return {};
  size_t skipped = 0;
  for (std::string_view line : fs::read_lines_for_journal(**text).lines) {
    // Blank lines are passed over without being counted as bad. A file with one good record, one
    // blank line and one malformed line gives 1 record and a count of 1.
    if (text::trim(line).empty()) continue;
    json::ReadResult<T> record = json::read<T>(line);
    if (!record) {
      print_err(fmt::format("{}{}", bad_line_prefix, record.error().text()));
      ++skipped;
      continue;
    }
    records.push_back(std::move(*record));
  }
  return {std::move(records), skipped};
}

}  // namespace

std::filesystem::path links_jsonl_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "links.jsonl";
}

std::filesystem::path memories_jsonl_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "memories.jsonl";
}

std::optional<llm::LlmConfig> load_regular_llm_config(const nlohmann::json& document) {
  llm::LlmResult<llm::LlmConfig> regular = llm::load_llm_profile(document, "regular");
  // The reason for the failure is dropped here and nothing is printed; the caller sees only that
  // there is no profile.
  if (!regular) return std::nullopt;
  return std::move(*regular);
}

namespace {

// The embeddings endpoint: the "regular" profile with the embedding model
// (and base URL when set); only when both are configured.
std::optional<Embedder> build_embedder(const std::optional<llm::LlmConfig>& regular,
                                       const settings::AgentSettings& settings) {
  if (!settings.embedding_model || !regular) return std::nullopt;
  // A copy, so that the embedding model and base URL set below don't change the profile the other
  // clients use.
  llm::LlmConfig config = *regular;
  config.model = *settings.embedding_model;
  if (settings.embedding_base_url) config.base_url = *settings.embedding_base_url;
  llm::HttpClient::Options options;
  // The timeout is in seconds and may be fractional: 0.5 becomes 500,000,000 ns. Rounding up keeps
  // a tiny positive value from turning into 0.
  options.total_timeout = std::chrono::ceil<std::chrono::nanoseconds>(
      std::chrono::duration<double>(config.request_timeout_seconds));
  // Built after the overrides, so the headers are derived from the same config the embedder will
  // carry.
  Result<llm::HttpHeaders> headers = llm::build_auth_headers(config);
  if (!headers) {
    print_err(fmt::format("korvend embedder build failed: {}", headers.error().message()));
    return std::nullopt;
  }
  options.default_headers = std::move(*headers);
  Result<std::shared_ptr<llm::HttpClient>> http = llm::HttpClient::create(std::move(options));
  if (!http) {
    print_err(fmt::format("korvend embedder build failed: {}", http.error().message()));
    return std::nullopt;
  }
  return Embedder{std::move(config), std::move(*http)};
}

// The triage client: the "regular" profile with the trimmed triage model.
std::optional<TriageClient> build_triage(const std::optional<llm::LlmConfig>& regular,
                                         const settings::AgentSettings& settings) {
  if (!settings.triage_model || !regular) return std::nullopt;
  // A view into the setting, copied into a string below. " small " gives "small", while a setting
  // of blanks alone counts as no triage model.
  std::string_view model = text::trim(*settings.triage_model);
  if (model.empty()) return std::nullopt;
  llm::LlmConfig triage = *regular;
  triage.model = std::string(model);
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(triage);
  // Unlike the embedder, a client that can't be built is left out without a message.
  if (!client) return std::nullopt;
  // The client is made before `triage` is moved from. The untouched profile goes along as the
  // third member, next to the config with the model replaced.
  return TriageClient{std::move(*client), std::move(triage), *regular};
}

}  // namespace

// Entries keep the order of their lines and are not checked for duplicates; links are grouped by
// `from_id` and repeats dropped.
MemoryStore load_memory_store(const std::filesystem::path& memory_dir) {
  MemoryStore store;
  auto [entries, skipped] = read_lines<memory::MemoryEntry>(
      memories_jsonl_path(memory_dir), "korvend memory load failed for ",
      "korvend memory: skipping malformed line: ", true);
  if (skipped > 0) print_err(fmt::format("korvend memory: skipped {} malformed lines", skipped));
  store.entries = std::move(entries);

  auto [links, bad_links] = read_lines<memory::LinkRecord>(
      links_jsonl_path(memory_dir),
      "korvend links load skipped: ", "korvend links: skipping malformed line: ", false);
  for (memory::LinkRecord& link : links) {
    // The lookup creates an empty list for the first link of an id. `from_id` is only read, while
    // the other two fields are moved out of the record.
    auto& pairs = store.links[link.from_id];
    std::pair<std::string, std::string> pair{std::move(link.to_id), std::move(link.relation)};
    // A link is a repeat only if both target and relation match. From one id, (b, "x"), (b, "x"),
    // (b, "y") leaves two pairs, in the order first seen.
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
      pairs.push_back(std::move(pair));
  }
  return store;
}

AppState build_app_state(const std::filesystem::path& plugins_dir,
                         std::shared_ptr<planner::Planner> planner, const DataPaths& paths,
                         std::optional<llm::LlmConfig> regular, settings::AgentSettings settings) {
  // `settings` is moved into the state here while `regular` is copied, which decides where the
  // steps after this read them from. The clients start out empty and are filled in below.
  AppState state{
      .loop_sessions = std::make_shared<AsyncLocked<std::set<std::string>>>(),
      .deleted_sessions = std::make_shared<AsyncLocked<std::set<std::string>>>(),
      .session_hosts = std::make_shared<AsyncLocked<std::map<std::string, SessionHost>>>(),
      .active_runs = std::make_shared<AsyncLocked<std::map<std::string, ActiveRun>>>(),
      .run_signals = std::make_shared<AsyncLocked<std::map<std::string, CancelSignal>>>(),
      .client_hosts = std::make_shared<AsyncLocked<std::map<std::string, ClientHostEntry>>>(),
      .host_call_waiters = std::make_shared<
          AsyncLocked<std::map<std::string, std::function<void(nlohmann::json)>>>>(),
      .host_channels = std::make_shared<AsyncLocked<std::map<std::string, JsonBroadcast>>>(),
      .session_channels = std::make_shared<AsyncLocked<std::map<std::string, JsonBroadcast>>>(),
      .event_persist_lock = std::make_shared<AsyncMutex>(),
      .session_grants = std::make_shared<
          std::pair<std::mutex, std::map<std::string, std::vector<settings::ToolAllowRule>>>>(),
      .session_allow_all = std::make_shared<std::pair<std::mutex, std::set<std::string>>>(),
      .memory = std::make_shared<AsyncLocked<MemoryStore>>(std::in_place,
                                                           load_memory_store(paths.memory)),
      .memory_dir = paths.memory,
      .data_dir = paths.data_dir,
      .settings = std::move(settings),
      .plugins_dir = plugins_dir,
      .planner = std::move(planner),
      .tool_audit_path = paths.audit / "tool_calls.jsonl",
      .plan_transitions_path = paths.audit / "plan_transitions.jsonl",
      .eval_runs_path = paths.evals / "eval_runs.jsonl",
      .regression_suite_path = paths.evals / "regression.suite.json",
      .research_runs_path = paths.research / "research_runs.jsonl",
      .subagent_runs_path = paths.subagents / "subagent_runs.jsonl",
      .llm_config = regular,
      .triage = std::nullopt,
      .embedder = std::nullopt,
      .api_token = std::nullopt,
      .store = store::Store{},
      .loop_manager = LoopManager{},
      .dashboard_events = JsonBroadcast(kDashboardChannelCapacity),
      .kill_switch = std::make_shared<KillSwitch>(),
  };
  // Has to read `state.settings`, because the parameter was moved from above.
  state.embedder = build_embedder(regular, state.settings);
  // Fills the object the state already shares by pointer, so later copies of the state see the
  // same switch.
  state.kill_switch->state = load_kill_switch(paths.data_dir);
  state.triage = build_triage(regular, state.settings);
  load_plugin_skills(plugins_dir);
  return state;
}

}  // namespace korvend::daemon
