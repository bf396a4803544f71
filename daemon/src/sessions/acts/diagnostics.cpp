/*
 * Builds two JSON views of a session. export_session_eval loads the trajectory, scores it against
 * the lists given in the query and returns trajectory, expectations and score together.
 * get_debug_context reads the session's rows in one blocking job, then searches memory with the
 * last user message and returns the rows beside the ids of the hits.
 */
#include "daemon/src/sessions/acts/diagnostics.hpp"

#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/json_record.hpp"
#include "core/src/eval/trajectory.hpp"
#include "core/src/memory/records.hpp"
#include "core/src/records/eval_run.hpp"
#include "core/src/records/scenario.hpp"
#include "daemon/src/audit/session_trajectory.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/memory/search.hpp"
#include "daemon/src/store/checkpoints.hpp"
#include "daemon/src/store/sessions.hpp"

namespace korvend::daemon {

namespace {

// Passed to the search as its limit, so memory_hits_count tells how many hits came back under it,
// not how many memories match.
constexpr std::uint64_t kPreviewMemoryLimit = 5;

// content_json goes out as the stored text and is not parsed here, so a client that wants its
// structure has to decode that string itself.
nlohmann::json stored_message_value(const store::MessageRow& row) {
  return {{"content_json", row.content_json},
          {"kind", json::to_value(row.kind)},
          {"role", row.role},
          {"seq", row.seq},
          {"thinking_blocks_json", json::to_value(row.thinking_blocks_json)},
          {"tool_call_id", json::to_value(row.tool_call_id)},
          {"tool_name", json::to_value(row.tool_name)},
          {"tool_use_blocks_json", json::to_value(row.tool_use_blocks_json)},
          {"ts_ms", row.ts_ms},
          {"usage_json", json::to_value(row.usage_json)}};
}

// What the store holds of a session, read in one blocking job.
struct StoredSession {
  std::vector<store::MessageRow> messages;
  std::vector<store::CheckpointRow> checkpoints;
};
using StoredRead = std::variant<StoredSession, SessionNotFound, Error>;

// The row is looked up first to tell an unknown session from one that has no messages or
// checkpoints. The first read that fails ends the job with its error, so a partly filled
// StoredSession is never returned.
StoredRead read_stored_session(const store::Store& store, const std::string& session_id) {
  Result<bool> exists = store::session_row_exists(store, session_id);
  if (!exists) return exists.error();
  if (!*exists) return SessionNotFound{};
  Result<std::vector<store::MessageRow>> messages = store::load_session_messages(store, session_id);
  if (!messages) return messages.error();
  Result<std::vector<store::CheckpointRow>> checkpoints =
      store::load_session_checkpoints(store, session_id);
  if (!checkpoints) return checkpoints.error();
  return StoredSession{std::move(*messages), std::move(*checkpoints)};
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> export_session_eval(const AppState& state,
                                                                   std::string session_id,
                                                                   ExportEvalQuery query) {
  Result<eval::SessionTrajectory> trajectory =
      co_await load_session_trajectory(state, std::move(session_id));
  if (!trajectory) co_return std::unexpected(std::move(trajectory.error()));
  records::TrajectoryExpectations expectations{
      .expected_tools = eval::split_query_list(query.expected_tool),
      .forbidden_tool_prefixes = eval::split_query_list(query.forbidden_tool_prefix),
      .required_readbacks = eval::split_query_list(query.required_readback)};
  records::TrajectoryScore score = eval::score_trajectory(*trajectory, expectations);
  // "ok" is fixed once the trajectory has loaded: it says that the export worked, not that the
  // expectations were met, which is for the score to tell.
  co_return nlohmann::json{
      {"expectations", records::trajectory_expectations_to_value(expectations)},
      {"ok", true},
      {"trajectory", eval::session_trajectory_to_value(*trajectory)},
      {"trajectory_score", records::trajectory_score_to_value(score)}};
}

boost::asio::awaitable<DebugContext> get_debug_context(const AppState& state,
                                                       std::string session_id) {
  const store::Store& store = state.store;
  // The job borrows session_id by reference. The coroutine's frame owns that string and stays
  // suspended until the job is done, so the string outlives the read.
  StoredRead read = co_await run_blocking(
      [&store, &session_id] { return read_stored_session(store, session_id); });
  if (std::holds_alternative<SessionNotFound>(read)) co_return SessionNotFound{};
  if (Error* error = std::get_if<Error>(&read)) co_return std::move(*error);
  // The other two alternatives have returned above, so this get cannot throw.
  StoredSession& stored = std::get<StoredSession>(read);

  std::string query_text;
  // Goes back from the last loaded message to the nearest one with the role "user": for user,
  // assistant, user, assistant it takes the third. Its content_json is used as stored; without a
  // user message the query stays empty and the search is still made.
  for (auto it = stored.messages.rbegin(); it != stored.messages.rend(); ++it) {
    if (it->role == "user") {
      query_text = it->content_json;
      break;
    }
  }
  // Asked without a session id, so the answer is about the hosts as a whole and not about the host
  // this session is bound to.
  bool has_workspace = co_await state.hosts->any_snapshot();
  memory::MemorySearchQuery query;
  query.query = std::move(query_text);
  query.limit = kPreviewMemoryLimit;
  query.prefer_semantic = true;
  // As the chat context searches: invalidated memories stay out.
  query.only_valid = true;
  std::vector<memory::MemoryHit> hits = co_await preview_memory_search(state, std::move(query));

  nlohmann::json hit_ids = nlohmann::json::array();
  for (const memory::MemoryHit& hit : hits) hit_ids.push_back(hit.entry.id);
  nlohmann::json messages = nlohmann::json::array();
  for (const store::MessageRow& row : stored.messages)
    messages.push_back(stored_message_value(row));
  nlohmann::json checkpoints = nlohmann::json::array();
  for (const store::CheckpointRow& row : stored.checkpoints) {
    checkpoints.push_back({{"checkpoint_json", row.checkpoint_json}, {"ts_ms", row.ts_ms}});
  }
  // The count is taken from hits, because hit_ids is moved away within this same expression.
  co_return nlohmann::json{{"checkpoints", std::move(checkpoints)},
                           {"context_preview",
                            {{"disclaimer", kContextPreviewDisclaimer},
                             {"has_workspace", has_workspace},
                             {"memory_hit_ids", std::move(hit_ids)},
                             {"memory_hits_count", hits.size()}}},
                           {"messages", std::move(messages)}};
}

}  // namespace korvend::daemon
