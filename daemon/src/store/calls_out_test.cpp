/*
 * Checks which rows of `calls_out` each listing and drop reaches. Both tests work on a fresh
 * database file, insert their sessions with plain SQL, note the calls through note_call_out, and
 * then read the whole table back after each drop. The calls are chosen to differ in just the
 * property under test: the source in the first test, the session in the second.
 */
#include "daemon/src/store/calls_out.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

using testing::TempDir;

// The tool call ids of the calls out `list` gives.
std::vector<std::string> ids(const Result<std::vector<CallOut>>& listed) {
  // A failed listing gives an empty vector, and the EXPECT records the failure so that it is not
  // taken for an empty table.
  std::vector<std::string> out;
  EXPECT_TRUE(listed.has_value());
  if (listed) {
    for (const CallOut& call : *listed) out.push_back(call.tool_call_id);
  }
  return out;
}

// A direct invocation names a session id without being a call of that
// session's runs: the session's own listings, its close's drop and its
// delete pass it by, and only start-up's listing of every call has it.
TEST(CallsOutTest, ADirectInvocationIsNoCallOfTheSessionItNames) {
  TempDir tmp;
  Store store;
  store.set_path(tmp.path() / "korvend.sqlite");
  // note_call_out needs the OpenStore and not just its connection, so the setup runs under
  // with_open_store. An error inside the lambda is returned and reported by the ASSERT after it.
  Status setup = with_open_store(store, [](OpenStore& open) -> Status {
    Result<std::int64_t> session = open.conn.execute(
        "INSERT INTO sessions (id, created_at_ms, updated_at_ms) VALUES ('s1', 1, 1)");
    if (!session) return fail(session.error());
    // The two calls share session, connector, tool and start time, so only the source can explain
    // why one is listed and the other is not.
    for (const auto& [id, source] :
         {std::pair{"run-call", "chat"}, std::pair{"direct-call", "connector_invoke"}}) {
      if (Status noted = note_call_out(
              open, {"s1", id, "memory", "memory_search", nlohmann::json::object(), source, 1});
          !noted) {
        return noted;
      }
    }
    return {};
  });
  ASSERT_TRUE(setup) << setup.error().message();

  EXPECT_EQ(ids(with_connection(
                store, [](Connection& conn) { return list_session_calls_out(conn, "s1"); })),
            std::vector<std::string>{"run-call"});
  ASSERT_TRUE(with_connection(store, [](Connection& conn) { return drop_calls_out(conn, "s1"); }));
  EXPECT_EQ(ids(with_connection(store, list_calls_out)), std::vector<std::string>{"direct-call"});

  // The run's call is gone by this point, so this step shows one thing: deleting s1 leaves the
  // direct invocation that names it.
  ASSERT_TRUE(with_connection(store, [](Connection& conn) -> Status {
    Result<std::int64_t> deleted = conn.execute("DELETE FROM sessions WHERE id = 's1'");
    if (!deleted) return fail(deleted.error());
    return {};
  }));
  EXPECT_EQ(ids(with_connection(store, list_calls_out)), std::vector<std::string>{"direct-call"});
}

// Dropping calls by id takes exactly those of the session named, however
// many are given at once, and none when none is.
TEST(CallsOutTest, DroppingCallsByIdTakesOnlyThoseOfTheSession) {
  TempDir tmp;
  Store store;
  store.set_path(tmp.path() / "korvend.sqlite");
  Status setup = with_open_store(store, [](OpenStore& open) -> Status {
    for (const char* session : {"s1", "s2"}) {
      Result<std::int64_t> added = open.conn.execute(
          "INSERT INTO sessions (id, created_at_ms, updated_at_ms) VALUES (?1, 1, 1)", session);
      if (!added) return fail(added.error());
    }
    // The id c1 is used in both sessions. A delete that matched the tool call id alone would take
    // s2's call as well and be caught below.
    for (const auto& [session, id] : {std::pair{"s1", "c1"}, std::pair{"s1", "c2"},
                                      std::pair{"s1", "c3"}, std::pair{"s2", "c1"}}) {
      if (Status noted = note_call_out(
              open, {session, id, "memory", "memory_search", nlohmann::json::object(), "chat", 1});
          !noted) {
        return noted;
      }
    }
    return {};
  });
  ASSERT_TRUE(setup) << setup.error().message();
  // Passing a vector picks the overload that drops by id; the session is s1 throughout.
  auto drop = [&store](const std::vector<std::string>& dropped) {
    return with_connection(
        store, [&dropped](Connection& conn) { return drop_calls_out(conn, "s1", dropped); });
  };
  // Puts the session before the id, since c1 alone would not tell which of the two rows is left.
  auto left = [&store] {
    std::vector<std::string> out;
    Result<std::vector<CallOut>> listed = with_connection(store, list_calls_out);
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      for (const CallOut& call : *listed) out.push_back(call.session_id + ":" + call.tool_call_id);
    }
    return out;
  };
  ASSERT_TRUE(drop({}));
  EXPECT_EQ(left(), (std::vector<std::string>{"s1:c1", "s1:c2", "s1:c3", "s2:c1"}));
  // "missing" matches no row, and the drop still succeeds and takes c1 and c3. s2:c1 stays
  // although its id is in the list.
  ASSERT_TRUE(drop({"c1", "c3", "missing"}));
  EXPECT_EQ(left(), (std::vector<std::string>{"s1:c2", "s2:c1"}));
  ASSERT_TRUE(drop({"c2"}));
  EXPECT_EQ(left(), (std::vector<std::string>{"s2:c1"}));
}

}  // namespace
}  // namespace korvend::store
