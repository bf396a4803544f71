// DaemonConfig: what start-up settled and every part of the daemon reads —
// the data directory and the paths below it, the start-up copy of the agent
// settings and the API token.
//
// Thread-safety: built once before the daemon serves and never changed
// afterwards (the state holds it as a pointer to const), so any thread reads
// it without a lock. `settings.json` itself is read afresh where a request
// needs the current settings; `settings` here is the copy taken at start-up.
// `agent_settings_answers` is the one member that changes: a cache shared by
// every copy of the configuration, with a lock of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/src/settings/settings.hpp"
#include "daemon/src/config/agent_settings.hpp"

namespace korvend::daemon {

struct DaemonConfig {
  std::filesystem::path data_dir;
  std::filesystem::path memory_dir;             // `memory` below the data directory
  std::filesystem::path plugins_dir;            // `plugins` below the data directory
  std::filesystem::path tool_audit_path;        // audit/tool_calls.jsonl
  std::filesystem::path plan_transitions_path;  // audit/plan_transitions.jsonl
  std::filesystem::path eval_runs_path;         // evals/eval_runs.jsonl
  std::filesystem::path regression_suite_path;  // evals/regression.suite.json
  std::filesystem::path research_runs_path;     // research/research_runs.jsonl
  std::filesystem::path subagent_runs_path;     // subagents/subagent_runs.jsonl
  settings::AgentSettings settings;             // the start-up copy
  std::optional<std::string> api_token;         // set by start-up before serving
  std::shared_ptr<AgentSettingsAnswers> agent_settings_answers =
      std::make_shared<AgentSettingsAnswers>();
};

}  // namespace korvend::daemon
