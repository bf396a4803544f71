#include "daemon/src/outbox/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/fs.hpp"
#include "base/src/json_record.hpp"
#include "base/src/log.hpp"
#include "core/src/settings/tool_allow_rule.hpp"
#include "core/src/tools/permission_rules.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/store/outbox.hpp"
#include "daemon/src/tools/kill_switch.hpp"

namespace korvend::daemon {

namespace {

constexpr char kOutboxLogTarget[] = "korvend_daemon::outbox";

// One carrier at a time: two would both add a rule that is not listed yet.
std::mutex& carrying() {
  static std::mutex mutex;
  return mutex;
}

// The agent settings of a document, or why they do not read.
Result<settings::AgentSettings> agent_of(const nlohmann::json& document) {
  if (document.is_null()) return settings::AgentSettings{};
  if (!document.is_object()) return fail("settings.json does not hold a JSON object");
  auto it = document.find("agent");
  if (it == document.end() || it->is_null()) return settings::AgentSettings{};
  return settings::read_agent_settings(*it);
}

// What a rule's mark keeps of settings.json with these bytes (none: no
// file): the bytes' digest and the file's identity and modification time,
// so that a file rewritten, replaced or restored byte for byte reads as
// another.
Result<std::string> fingerprint(const std::filesystem::path& data_dir,
                                const std::optional<std::string>& bytes) {
  if (!bytes) return std::string("none");
  Result<fs::FileStamp> stamp = fs::file_stamp(settings::settings_json_path(data_dir));
  if (!stamp) return fail(std::move(stamp.error()));
  return fmt::format("sha256:{} size:{} file:{}:{} modified_ns:{}", sha256_hex(*bytes), stamp->size,
                     stamp->device, stamp->inode, stamp->modified_ns);
}

// Creates settings.json as an empty object when there is none, so that the
// fingerprint taken before a rule is written differs from any file after
// it, a deleted one included. A file that is there is left as it is.
Status create_settings_if_missing(const std::filesystem::path& data_dir) {
  bool exists = false;
  Result<nlohmann::json> created = settings::update_settings_file_as_read(
      data_dir, [&exists](settings::SettingsFile file) -> Result<nlohmann::json> {
        exists = file.bytes.has_value();
        if (exists) return fail("settings.json exists");
        return nlohmann::json::object();
      });
  if (exists || created) return {};
  return fail(std::move(created.error()));
}

// Carries out an owed rule (outbox.hpp tells how); its row is left to the
// caller to drop.
Status carry_out_rule(const store::Store& store, const store::OwedEffect& effect,
                      const settings::ToolAllowRule& rule, const std::filesystem::path& data_dir) {
  bool marked = effect.under_way.has_value();
  if (!marked) {
    if (Status made = create_settings_if_missing(data_dir); !made) return made;
  }
  bool done = false;  // nothing to write: listed already, or written before
  // Whether this carrying out stored the mark; only such a mark comes off
  // after a failure: one found on entry may follow a write that did happen.
  bool marked_here = false;
  Result<nlohmann::json> written = settings::update_settings_file_as_read(
      data_dir, [&](settings::SettingsFile file) -> Result<nlohmann::json> {
        Result<std::string> taken = fingerprint(data_dir, file.bytes);
        if (!taken) return fail(std::move(taken.error()));
        const std::string& seen = *taken;
        // The file changed since the mark: the rule was written, or the
        // user changed the file after the mark; either way this decision
        // is carried out, and a rule the user removed stays removed.
        done = marked && *effect.under_way != seen;
        if (done) return fail("carried out before");
        Result<settings::AgentSettings> agent = agent_of(file.document);
        if (!agent) return fail(std::move(agent.error()));
        Result<std::optional<nlohmann::json>> next =
            tools::with_rule_added(std::move(file.document), rule);
        if (!next) return fail(std::move(next.error()));
        Status mark;
        if (!marked) {
          mark = store::with_connection(store, [&](store::Connection& conn) {
            return store::mark_owed_effect_under_way(conn, effect.id, seen);
          });
        }
        if (!*next) {
          // Listed already (by another decision or by the user): done. The
          // mark, when it could be stored, keeps a removal of the rule
          // before the row is dropped from bringing it back.
          if (!mark) {
            log::warn(kOutboxLogTarget, "a listed rule's owed row could not be marked",
                      {{"error", mark.error().message()}});
          }
          done = true;
          return fail("rule already listed");
        }
        if (!marked) {
          if (!mark) {
            return failf("the rule's write could not be marked in the store: {}",
                         mark.error().message());
          }
          marked = true;
          marked_here = true;
          // Marked, the file not yet written: the next carrying out finds
          // the file as the mark says and writes the rule.
          crash_point("outbox.rule_marked");
        }
        return std::move(**next);
      });
  if (done || written) return {};
  // The file is as it was (a failed write replaces nothing): the mark this
  // carrying out stored comes off, so that a later change of the file by
  // someone else is not taken for this write. A mark found on entry stays:
  // the write it announced may have happened, and the user's removal since
  // must not be undone.
  if (marked_here) {
    Status cleared = store::with_connection(store, [&effect](store::Connection& conn) {
      return store::mark_owed_effect_under_way(conn, effect.id, std::nullopt);
    });
    if (!cleared) {
      log::warn(kOutboxLogTarget, "an owed rule's mark could not be taken off",
                {{"error", cleared.error().message()}});
    }
  }
  return fail(std::move(written.error()));
}

// Carries out one owed effect.
Status carry_out(const store::Store& store, const store::OwedEffect& effect,
                 const std::filesystem::path& data_dir) {
  if (effect.kind == kAlwaysRuleEffect) {
    json::ReadResult<settings::ToolAllowRule> rule =
        json::from_value<settings::ToolAllowRule>(effect.payload);
    // A row no daemon writes: nothing can be carried out for it.
    if (!rule) return {};
    return carry_out_rule(store, effect, *rule, data_dir);
  }
  // A kind this daemon does not know (written by a newer one): kept.
  return fail(fmt::format("unknown owed effect {}", effect.kind));
}

}  // namespace

Result<std::int64_t> owe_always_rule(store::OpenStore& open, const settings::ToolAllowRule& rule) {
  if (Status owed = store::owe_effect(open.conn, kAlwaysRuleEffect,
                                      settings::tool_allow_rule_to_value(rule), now_ms());
      !owed) {
    return fail(std::move(owed.error()));
  }
  return open.conn.last_insert_rowid();
}

Result<std::string> settings_fingerprint(const std::filesystem::path& data_dir) {
  // Read as a carrying out reads it, under the writers' lock; the change
  // always declines, so nothing is written.
  std::optional<std::string> bytes;
  bool read = false;
  Result<nlohmann::json> unchanged = settings::update_settings_file_as_read(
      data_dir, [&](settings::SettingsFile file) -> Result<nlohmann::json> {
        read = true;
        bytes = std::move(file.bytes);
        return fail("read only");
      });
  if (!read) return fail(std::move(unchanged.error()));
  return fingerprint(data_dir, bytes);
}

Status settings_can_take_rule(const std::filesystem::path& data_dir) {
  Result<nlohmann::json> document = settings::read_settings_json(data_dir);
  if (!document) return fail(std::move(document.error()));
  Result<settings::AgentSettings> agent = agent_of(*document);
  if (!agent) return fail(std::move(agent.error()));
  return {};
}

CarriedOut carry_out_owed_effects_reporting(const store::Store& store,
                                            const std::filesystem::path& data_dir) {
  std::lock_guard lock(carrying());
  CarriedOut carried;
  Result<std::vector<store::OwedEffect>> owed =
      store::with_connection(store, store::list_owed_effects);
  if (!owed) {
    carried.status = fail(std::move(owed.error()));
    return carried;
  }
  for (const store::OwedEffect& effect : *owed) {
    // The kill switch's changes write their own file, in their order.
    if (effect.kind == kKillSwitchFileEffect) continue;
    Status done = carry_out(store, effect, data_dir);
    if (!done) {
      carried.left_owed.emplace(effect.id, done.error());
      if (carried.status) carried.status = std::move(done);
      continue;
    }
    // Done, its row not yet dropped: the next carrying out finds it done.
    crash_point("outbox.carried_out");
    Status dropped = store::with_connection(store, [&effect](store::Connection& conn) {
      return store::drop_owed_effect(conn, effect.id);
    });
    if (!dropped && carried.status) carried.status = std::move(dropped);
  }
  return carried;
}

Status carry_out_owed_effects(const store::Store& store, const std::filesystem::path& data_dir) {
  return carry_out_owed_effects_reporting(store, data_dir).status;
}

boost::asio::awaitable<CarriedOut> carry_out_owed(const AppState& state) {
  auto carry = [&state] {
    return carry_out_owed_effects_reporting(state.store, state.config->data_dir);
  };
  co_return co_await run_blocking(std::move(carry));
}

}  // namespace korvend::daemon
