/*
 * Carries decision briefs between JSON requests and the store. Creating and resolving follow the
 * same path: check the input, write on the blocking pool, and announce on the dashboard channel
 * only once the write has succeeded, so streams never hear of a change that was not stored.
 * Listing and reading parse the stored text again. Failures come back as a BriefError whose kind
 * separates a refused request, an unknown id and a store or parse failure.
 */
#include "daemon/src/evals/briefs.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "core/src/eval/decision_brief.hpp"
#include "daemon/src/dashboard/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/briefs.hpp"

namespace korvend::daemon {

namespace {

constexpr char kBriefsLogTarget[] = "korvend_daemon::briefs";

std::unexpected<BriefError> brief_failure(BriefError::Kind kind, std::string message) {
  return std::unexpected(BriefError{kind, std::move(message)});
}

// Store errors map to kFailed with their message unchanged.
std::unexpected<BriefError> store_failure(const Error& error) {
  return brief_failure(BriefError::kFailed, error.message());
}

// Brief messages are fire-and-forget: with no stream open they are dropped
// without a log line.
void announce(const AppState& state, nlohmann::json message) {
  (void)state.dashboard->channel.send(std::move(message));
}

}  // namespace

boost::asio::awaitable<BriefResult<void>> create_brief(const AppState& state,
                                                       nlohmann::json brief) {
  // The columns are taken from the document before any store work, so a brief without a usable id
  // is refused without a write.
  std::optional<eval::DecisionBriefColumns> columns = eval::decision_brief_columns(brief);
  if (!columns) co_return brief_failure(BriefError::kInvalid, kMissingBriefId);
  std::int64_t now = now_ms();
  // The text is made here because the document itself is moved into the announcement further down.
  std::string text = json::compact(brief);
  const store::Store& store = state.store;
  auto write = [&store, &columns, &text, now] {
    return store::upsert_brief(store, *columns, text, now);
  };
  if (Status written = co_await run_blocking(write); !written) {
    co_return store_failure(written.error());
  }
  // The id can be moved out now, as the write that used the columns has finished.
  announce(state, {{"brief", std::move(brief)},
                   {"brief_id", std::move(columns->id)},
                   {"type", "brief_created"}});
  co_return BriefResult<void>();
}

boost::asio::awaitable<BriefResult<std::vector<nlohmann::json>>> list_briefs(
    const AppState& state, std::optional<std::string> status) {
  const store::Store& store = state.store;
  auto read = [&store, &status] { return store::list_brief_rows(store, status); };
  Result<std::vector<store::BriefRow>> rows = co_await run_blocking(read);
  if (!rows) co_return store_failure(rows.error());
  std::vector<nlohmann::json> items;
  for (const store::BriefRow& row : *rows) {
    json::ReadResult<nlohmann::json> brief = json::parse(row.brief_json);
    if (!brief) {
      // One unreadable document costs only its own row: with three rows and a bad second one, the
      // caller gets two items and the log names the id of the third party left out.
      log::warn(kBriefsLogTarget, "brief_json 解析失败，跳过该行",
                {{"brief_id", row.id}, {"error", brief.error().text()}});
      continue;
    }
    items.push_back(std::move(*brief));
  }
  co_return items;
}

boost::asio::awaitable<BriefResult<StoredBrief>> get_brief(const AppState& state, std::string id) {
  const store::Store& store = state.store;
  auto read = [&store, &id] { return store::find_brief_row(store, id); };
  Result<std::optional<store::BriefRow>> row = co_await run_blocking(read);
  if (!row) co_return store_failure(row.error());
  // The outer Result tells whether the query worked, the inner optional whether a row exists; only
  // the latter gives kNotFound.
  if (!*row) co_return brief_failure(BriefError::kNotFound, kBriefNotFound);
  json::ReadResult<nlohmann::json> brief = json::parse((*row)->brief_json);
  if (!brief) {
    co_return brief_failure(BriefError::kFailed, "解析 brief_json 失败: " + brief.error().text());
  }
  co_return StoredBrief{std::move(*brief), std::move((*row)->status)};
}

boost::asio::awaitable<BriefResult<void>> resolve_brief(const AppState& state, std::string id,
                                                        const nlohmann::json& body) {
  // For a body that is not an object the iterator is a mere placeholder. The test below checks
  // is_object first and stops there, so member is dereferenced only when it points at a real
  // entry.
  auto member = body.is_object() ? body.find("status") : body.end();
  if (!body.is_object() || member == body.end() || !member->is_string()) {
    co_return brief_failure(BriefError::kInvalid, kMissingBriefStatus);
  }
  std::string status = member->get<std::string>();
  // Refusing an unknown status here keeps it out of the store and spares a pool job.
  if (!eval::is_brief_status(status)) {
    co_return brief_failure(BriefError::kInvalid, kInvalidBriefStatus);
  }
  std::int64_t now = now_ms();
  const store::Store& store = state.store;
  auto write = [&store, &id, &status, now] {
    return store::set_brief_status(store, id, status, now);
  };
  Result<bool> changed = co_await run_blocking(write);
  if (!changed) co_return store_failure(changed.error());
  // The store reports false when it changed no row, which means the id is unknown; no message is
  // sent then.
  if (!*changed) co_return brief_failure(BriefError::kNotFound, kBriefNotFound);
  announce(
      state,
      {{"brief_id", std::move(id)}, {"status", std::move(status)}, {"type", "brief_resolved"}});
  co_return BriefResult<void>();
}

}  // namespace korvend::daemon
