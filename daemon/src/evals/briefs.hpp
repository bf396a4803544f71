// Decision briefs kept in the store's `briefs` table: creating one (stored
// open, or its document replaced when the id exists), listing and reading
// them back, and moving one to another status. Creations and status changes
// are announced on the dashboard channel after their statement succeeded
// ({"brief","brief_id","type":"brief_created"} and
// {"brief_id","status","type":"brief_resolved"}); a send that finds no
// stream is dropped silently.
//
// Coroutines on the daemon's runtime; store work runs on the blocking pool
// and holds the store's connection for one statement (the list until its
// rows are read), never while a message is sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvend::daemon {

struct AppState;

inline constexpr char kMissingBriefId[] = "缺少简报 ID";
inline constexpr char kMissingBriefStatus[] = "缺少 status 字段";
inline constexpr char kInvalidBriefStatus[] =
    "status 必须是 open|confirmed|cooldown|cancelled|expired 之一";
inline constexpr char kBriefNotFound[] = "简报不存在";

struct BriefError {
  enum Kind {
    kInvalid,   // the request is refused (a missing id, a bad status)
    kNotFound,  // no brief has the id
    kFailed,    // the store failed, or the stored document does not read
  } kind;
  std::string message;
};
template <class T>
using BriefResult = std::expected<T, BriefError>;

// Stores `brief` (any JSON value; only an object with a non-empty string
// `id` is accepted, else kInvalid with kMissingBriefId) and announces it.
boost::asio::awaitable<BriefResult<void>> create_brief(const AppState& state, nlohmann::json brief);

// The stored documents whose status is `status` (all without one), newest
// first. A document that no longer reads is left out with the warning
// "brief_json 解析失败，跳过该行"; a row that cannot be read fails the list.
boost::asio::awaitable<BriefResult<std::vector<nlohmann::json>>> list_briefs(
    const AppState& state, std::optional<std::string> status);

struct StoredBrief {
  nlohmann::json brief;
  std::string status;
};

// The brief with this id: kNotFound with kBriefNotFound, or kFailed with
// "解析 brief_json 失败: {}" when its stored document does not read.
boost::asio::awaitable<BriefResult<StoredBrief>> get_brief(const AppState& state, std::string id);

// Sets the status named by the body's `status` member, which is checked
// before the store is used (kMissingBriefStatus, kInvalidBriefStatus), and
// announces it; kNotFound when no brief has the id.
boost::asio::awaitable<BriefResult<void>> resolve_brief(const AppState& state, std::string id,
                                                        const nlohmann::json& body);

}  // namespace korvend::daemon
