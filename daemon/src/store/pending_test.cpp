/*
 * Checks how stored pending_actions rows are read back and which status changes the store
 * operations allow. The fixture tests write rows with raw SQL, so they can store odd statuses and
 * broken JSON, then call one or more operations and compare the returned actions, the table's own
 * text, or both. Operations that change rows take the current time as an argument, which lets the
 * tests expect exact updated_at_ms values. Two further tests need no fixture: one reads a literal
 * SELECT through the row reader, the other checks the arithmetic of the expiry cutoff.
 */
#include "daemon/src/store/pending.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "daemon/src/store/testing.hpp"

namespace korvend::store {
namespace {

using testing::TempDir;

struct PendingFixture : ::testing::Test {
  void SetUp() override { store.set_path(tmp / "korvend.sqlite"); }

  // The defaults describe a row that still awaits a decision, so a test names only the fields it
  // is about. Designated initializers must follow the order of declaration, so moving a field here
  // can break the cases below.
  struct Row {
    std::string id;
    std::string session_id = "s1";
    std::string tool_name = "write_note";
    std::string capability_json = R"({"risk":"write"})";
    std::string args_json = R"({"a":1})";
    std::string source = "chat";
    std::string status = "pending";
    std::int64_t created_at_ms = 100;
  };

  // The creation time is bound once as ?9 and fills both time columns, so a row that no operation
  // touched still shows its created_at_ms in states(). A failed assertion here ends only this
  // helper, and the calling test runs on.
  void insert(const Row& row) {
    Result<std::int64_t> inserted = with_connection(store, [&](Connection& conn) {
      return conn.execute(
          "INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name, "
          "capability_json, args_json, source, status, created_at_ms, updated_at_ms) "
          "VALUES (?1, ?2, ?3, 'conn', ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
          row.id, row.session_id, "call_" + row.id, row.tool_name, row.capability_json,
          row.args_json, row.source, row.status, row.created_at_ms);
    });
    ASSERT_TRUE(inserted) << inserted.error().message();
  }

  // "id:status:updated_at_ms" of every row, by id.
  std::vector<std::string> states() {
    // This reads the columns directly and not through the PendingAction reader, so a wrong status
    // mapping cannot hide what is really stored.
    auto rows = with_connection(store, [](Connection& conn) -> Result<std::vector<std::string>> {
      Result<Statement> stmt = conn.prepare(
          "SELECT id || ':' || status || ':' || updated_at_ms FROM pending_actions ORDER BY id");
      if (!stmt) return fail(stmt.error());
      return collect_rows(*stmt, [](const Statement& r) { return r.column_text(0); });
    });
    // ASSERT_TRUE works only in functions that return void, so a failure is recorded here and an
    // empty list is returned.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }

  // Reads one row through next_pending_action_row, the same reader that PendingRowTest uses. A
  // missing row becomes the error "no row", so callers need to check only one level of result.
  Result<PendingAction> read(const std::string& id) {
    return with_connection(store, [&](Connection& conn) -> Result<PendingAction> {
      // The lookup by id selects two more columns, which the reader ignores.
      Result<Statement> stmt =
          conn.prepare(fmt::format("SELECT {}, exec_started_at_ms, exec_finished_at_ms FROM "
                                   "pending_actions WHERE id = ?1",
                                   kPendingActionColumns));
      if (!stmt) return fail(stmt.error());
      if (Status bound = stmt->bind(1, id); !bound) return fail(bound.error());
      Result<std::optional<PendingAction>> row = next_pending_action_row(*stmt);
      if (!row) return fail(row.error());
      if (!*row) return fail("no row");
      return std::move(**row);
    });
  }

  // "yes" or "no" for a transition that did or did not happen, else the error.
  static std::string changed(const Result<bool>& moved) {
    // The outer test asks whether the operation ran, the inner value whether a row moved. Turning
    // both into text makes a failed comparison print the store's error message.
    if (!moved) return moved.error().message();
    return *moved ? "yes" : "no";
  }

  // "id:status" of each action, sorted.
  static std::vector<std::string> ids_and_statuses(const std::vector<PendingAction>& actions) {
    std::vector<std::string> out;
    // Takes the stored text and not the derived status, because an unknown text would otherwise
    // show up as pending.
    for (const PendingAction& a : actions) out.push_back(a.id + ":" + a.stored_status);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // database file.
  TempDir tmp;
  Store store;
};

// The cases fix the reader's derivations. The source is "rule" for a stored source of exactly
// "rule", for the tool name "rule:stop" or for an empty session id, while a stored "rule:x" reads
// as "chat". A capability that is not JSON is kept under "raw", but args that do not parse become
// null. An unknown or differently cased status reads as kPending.
TEST_F(PendingFixture, RowReaderDerivesSourceStatusAndJson) {
  struct Case {
    Row row;
    std::string source;
    PendingStatus status;
    nlohmann::json capability;
    nlohmann::json args;
  };
  // nlohmann::json turns a braced list of pairs that start with a string into an object, and other
  // lists into an array. So this is {"risk":"write"}, while the {1} of the "spaces" case is the
  // array [1].
  const nlohmann::json write_cap = {{"risk", "write"}};
  const nlohmann::json a1 = {{"a", 1}};
  const Case cases[] = {
      {{.id = "chat", .status = "approved"}, "chat", PendingStatus::kApproved, write_cap, a1},
      {{.id = "rawcap", .capability_json = "not json", .args_json = ""},
       "chat",
       PendingStatus::kPending,
       {{"raw", "not json"}},
       nullptr},
      {{.id = "trailing", .args_json = "{\"a\":1} x"},
       "chat",
       PendingStatus::kPending,
       write_cap,
       nullptr},
      {{.id = "spaces", .args_json = "  [1]\n"}, "chat", PendingStatus::kPending, write_cap, {1}},
      {{.id = "ruletool", .tool_name = "rule:stop"},
       "rule",
       PendingStatus::kPending,
       write_cap,
       a1},
      {{.id = "nosession", .session_id = ""}, "rule", PendingStatus::kPending, write_cap, a1},
      {{.id = "rulesrc", .source = "rule"}, "rule", PendingStatus::kPending, write_cap, a1},
      {{.id = "rulelong", .source = "rule:x"}, "chat", PendingStatus::kPending, write_cap, a1},
      {{.id = "caps", .status = "EXPIRED"}, "chat", PendingStatus::kPending, write_cap, a1},
      {{.id = "unknown", .status = "cancelled"}, "chat", PendingStatus::kPending, write_cap, a1},
      {{.id = "s_rej", .status = "rejected"}, "chat", PendingStatus::kRejected, write_cap, a1},
      {{.id = "s_exing", .status = "executing"}, "chat", PendingStatus::kExecuting, write_cap, a1},
      {{.id = "s_exed", .status = "executed"}, "chat", PendingStatus::kExecuted, write_cap, a1},
      {{.id = "s_orph", .status = "orphaned"}, "chat", PendingStatus::kOrphaned, write_cap, a1},
      {{.id = "s_exp", .status = "expired"}, "chat", PendingStatus::kExpired, write_cap, a1},
  };
  for (const Case& c : cases) insert(c.row);
  for (const Case& c : cases) {
    Result<PendingAction> action = read(c.row.id);
    ASSERT_TRUE(action) << c.row.id << ": " << action.error().message();
    EXPECT_EQ(action->source, c.source) << c.row.id;
    EXPECT_EQ(action->status, c.status) << c.row.id;
    EXPECT_EQ(action->capability_snapshot, c.capability) << c.row.id;
    EXPECT_EQ(action->args, c.args) << c.row.id;
    EXPECT_EQ(action->tool_call_id, "call_" + c.row.id);
    EXPECT_EQ(action->session_id, c.row.session_id);
    EXPECT_EQ(action->created_at_ms, 100);
  }
  for (const auto& [name, status] : {std::pair{"pending", PendingStatus::kPending},
                                     {"orphaned", PendingStatus::kOrphaned},
                                     {"expired", PendingStatus::kExpired}}) {
    EXPECT_EQ(pending_status_name(status), name);
  }
}

// An unknown stored status lists as pending, yet only the exact text
// "pending" lets an approval, rejection or resume act on the row.
TEST_F(PendingFixture, OnlyAnExactPendingStatusAwaitsADecision) {
  const std::pair<std::string, bool> cases[] = {
      {"pending", true},   {"cancelled", false}, {"EXPIRED", false}, {"Pending", false},
      {"pending ", false}, {"approved", false},  {"", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The times fall as i grows, from 100 for p0 to 94 for p6. The exact "pending" row is thus the
    // youngest of them, and a list that let the other statuses through would show them before it.
    insert({.id = "p" + std::to_string(i),
            .status = cases[i].first,
            .created_at_ms = static_cast<std::int64_t>(100 - i)});
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Result<std::optional<PendingAction>> action =
        load_pending_action(store, "p" + std::to_string(i));
    ASSERT_TRUE(action) << action.error().message();
    ASSERT_TRUE(action->has_value());
    // The stored text must survive reading unchanged, since the derived status is kPending for
    // "cancelled" and "EXPIRED" as well and could not tell them from a real pending row.
    EXPECT_EQ((*action)->stored_status, cases[i].first);
    EXPECT_EQ(awaits_decision(**action), cases[i].second) << "'" << cases[i].first << "'";
  }
  // An unknown id is a success that holds no action, not an error.
  Result<std::optional<PendingAction>> missing = load_pending_action(store, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The list holds the exact "pending" rows only, oldest first.
  insert({.id = "old", .created_at_ms = 1});
  // Only two rows qualify: "old", created at 1, and p0, created at 100. The row "old" was inserted
  // last, so insertion order would give the wrong result.
  Result<std::vector<PendingAction>> listed = list_pending_actions(store);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const PendingAction& a : *listed) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "p0"}));
}

// The SELECT of constants needs no table and can put a bad value in a chosen column. The aliases
// matter, because the error message quotes the column's name.
TEST(PendingRowTest, FirstBadColumnInReadingOrderIsReported) {
  Result<Connection> conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  // Both the id (position 0) and the capability (position 5) are bad; the
  // JSON columns are read first.
  Result<Statement> stmt = conn->prepare(
      "SELECT 1 AS id, 's' AS session_id, 'c' AS tool_call_id, 'k' AS connector_id, "
      "'t' AS tool_name, NULL AS capability_json, '{}' AS args_json, 'chat' AS source, "
      "'pending' AS status, 1 AS created_at_ms, 2 AS updated_at_ms");
  ASSERT_TRUE(stmt);
  Result<std::optional<PendingAction>> row = next_pending_action_row(*stmt);
  ASSERT_FALSE(row);
  // Positions count from 0, so the sixth column is index 5. A reader going from left to right
  // would have complained about the integer at index 0 instead.
  EXPECT_EQ(row.error().message(), "Invalid column type Null at index: 5, name: capability_json");
}

// Approved and executing rows become orphaned, while the other statuses used here stay as they
// are.
TEST_F(PendingFixture, ReconcileOrphansApprovedAndExecutingOnce) {
  insert({.id = "p1", .status = "approved"});
  insert({.id = "p2", .status = "executing"});
  insert({.id = "p3", .status = "approved"});
  insert({.id = "p4", .status = "pending"});
  insert({.id = "p5", .status = "executed"});
  insert({.id = "p6", .status = "rejected"});

  Result<std::vector<PendingAction>> found = reconcile_orphaned_pending(store, 1000);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> seen;
  for (const PendingAction& a : *found) {
    // The returned actions carry the status from before the change, although the table already
    // says orphaned. This lets a caller tell an action that had started, such as p2, from one that
    // was only approved.
    seen.push_back(a.id + ":" + std::string(pending_status_name(a.status)));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"p1:approved", "p2:executing", "p3:approved"}));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"p1:orphaned:1000", "p2:orphaned:1000", "p3:orphaned:1000",
                                      "p4:pending:100", "p5:executed:100", "p6:rejected:100"}));

  // The first run left no approved or executing row, so the second finds nothing. The time stays
  // at 1000, which shows that the orphaned rows were not written again.
  Result<std::vector<PendingAction>> again = reconcile_orphaned_pending(store, 2000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(states()[0], "p1:orphaned:1000");
}

// One unreadable row makes the whole run fail, and the readable p1 must then keep its status too.
// Otherwise p1 would be orphaned without ever being reported to the caller.
TEST_F(PendingFixture, ReconcileLeavesRowsAloneWhenTheSelectFails) {
  insert({.id = "p1", .status = "approved"});
  insert({.id = "p2", .status = "executing"});
  ASSERT_TRUE(with_connection(store, [](Connection& conn) {
    // SQLite keeps a blob as a blob even in a text column, so the reader meets a wrong type in
    // p2's args_json.
    return conn.execute("UPDATE pending_actions SET args_json = X'00' WHERE id = 'p2'");
  }));
  Result<std::vector<PendingAction>> found = reconcile_orphaned_pending(store, 1000);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Invalid column type Blob at index: 6, name: args_json");
  EXPECT_EQ(states(), (std::vector<std::string>{"p1:approved:100", "p2:executing:100"}));
}

// The ttl is in seconds and the times are in milliseconds. With now at 10000000 and a ttl of 3600
// the cutoff is 6400000: a_exact was created exactly then and stays, b_older at 6399999 expires.
// The age of d_ancient would not fit in 64 bits, so it has to be compared with a cutoff and not by
// subtracting its time from now.
TEST_F(PendingFixture, ExpiryTakesOnlyPendingRowsStrictlyOlderThanTheTtl) {
  const std::int64_t now = 10'000'000;
  insert({.id = "a_exact", .created_at_ms = now - 3'600'000});
  insert({.id = "b_older", .created_at_ms = now - 3'600'001});
  insert({.id = "c_approved", .status = "approved", .created_at_ms = 0});
  insert({.id = "d_ancient", .created_at_ms = std::numeric_limits<std::int64_t>::min()});

  // A ttl of 0 turns expiry off, so even d_ancient stays pending.
  Result<std::vector<PendingAction>> none = expire_stale_pending(store, now, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // For this ttl pending_expiry_cutoff gives the smallest 64-bit value. d_ancient is equal to it,
  // not older, so nothing expires.
  Result<std::vector<PendingAction>> huge =
      expire_stale_pending(store, now, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->empty());

  Result<std::vector<PendingAction>> changed = expire_stale_pending(store, now, 3600);
  ASSERT_TRUE(changed) << changed.error().message();
  // Unlike the orphans of the reconcile test, these actions come back with their new status.
  EXPECT_EQ(ids_and_statuses(*changed),
            (std::vector<std::string>{"b_older:expired", "d_ancient:expired"}));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"a_exact:pending:6400000", "b_older:expired:10000000",
                                      "c_approved:approved:0", "d_ancient:expired:10000000"}));
}

// A row must match both the session and the exact text "pending". So d with "PENDING" and e of
// session s2 keep their status and time.
TEST_F(PendingFixture, AbortRejectsOnlyTheSessionsPendingRows) {
  insert({.id = "a"});
  insert({.id = "b"});
  insert({.id = "c", .status = "approved"});
  insert({.id = "d", .status = "PENDING"});
  insert({.id = "e", .session_id = "s2"});
  Result<std::vector<PendingAction>> rejected = reject_session_pending(store, "s1", 500);
  ASSERT_TRUE(rejected) << rejected.error().message();
  EXPECT_EQ(ids_and_statuses(*rejected), (std::vector<std::string>{"a:rejected", "b:rejected"}));
  // The comparison above sorts its input, but this line relies on row a being returned first.
  EXPECT_EQ((*rejected)[0].tool_call_id, "call_a");
  EXPECT_EQ(states(),
            (std::vector<std::string>{"a:rejected:500", "b:rejected:500", "c:approved:100",
                                      "d:PENDING:100", "e:pending:100"}));
}

// Approval and rejection change only a row stored exactly "pending", and
// hand back the row as it is afterwards.
TEST_F(PendingFixture, DecisionsTakeOnlyPendingRows) {
  // The ttl of 600 seconds puts the cutoff at 9400000. a_exact lies right on it and can still be
  // approved, while b_older is one millisecond too old.
  const std::int64_t now = 10'000'000;
  insert({.id = "a_exact", .created_at_ms = now - 600'000});
  insert({.id = "b_older", .created_at_ms = now - 600'001});
  insert({.id = "c_approved", .status = "approved"});
  insert({.id = "d_odd", .status = "PENDING"});
  insert({.id = "e_old", .created_at_ms = 0});
  insert({.id = "f_old", .created_at_ms = 0});

  struct Case {
    std::string id;
    std::string decision;  // "approve" with the ttl, or "reject"
    std::uint64_t ttl;
    std::optional<std::string> status;  // none: nothing changed
  };
  // The cases run in order and share the rows: the second approval of a_exact changes nothing
  // because the first one already moved it. Approving the stale b_older still returns a row, now
  // expired, so a returned row alone does not mean approval. A ttl of 0 skips the age check, as
  // e_old shows.
  const Case cases[] = {
      {"a_exact", "approve", 600, "approved"},
      {"b_older", "approve", 600, "expired"},
      {"c_approved", "approve", 600, {}},
      {"c_approved", "reject", 0, {}},
      {"d_odd", "approve", 0, {}},
      {"d_odd", "reject", 0, {}},
      {"e_old", "approve", 0, "approved"},
      {"f_old", "reject", 0, "rejected"},
      {"a_exact", "approve", 600, {}},
      {"nope", "reject", 0, {}},
  };
  for (const Case& c : cases) {
    // Rejection takes no ttl and looks at no age, so f_old, created at 0, can still be rejected.
    Result<std::optional<PendingAction>> decided =
        c.decision == "reject" ? reject_pending_row(store, c.id, now)
                               : approve_pending_row(store, c.id, now, c.ttl);
    ASSERT_TRUE(decided) << c.id << ": " << decided.error().message();
    // This has to be fatal, since the lines below dereference the optional.
    ASSERT_EQ(decided->has_value(), c.status.has_value()) << c.id << " " << c.decision;
    if (!c.status) continue;
    EXPECT_EQ((*decided)->stored_status, *c.status) << c.id;
    EXPECT_EQ((*decided)->updated_at_ms, now) << c.id;
    EXPECT_EQ((*decided)->tool_call_id, "call_" + c.id);
  }
}

// Walks one action through approved, executing and executed, trying wrong steps in between. A
// refused step answers false without an error and leaves the row as it was.
TEST_F(PendingFixture, ExecutionTransitionsMoveOnlyFromTheirSource) {
  insert({.id = "a", .status = "approved"});
  insert({.id = "p"});

  // An approved action cannot skip executing, and the pending p can be neither started nor
  // orphaned.
  EXPECT_EQ(changed(mark_pending_executed(store, "a", 200)), "no");
  EXPECT_EQ(changed(mark_pending_executing(store, "p", 200)), "no");
  EXPECT_EQ(changed(mark_pending_orphaned(store, "p", 200)), "no");
  EXPECT_EQ(changed(mark_pending_executing(store, "a", 300)), "yes");
  // Only the first call claims the action. The refused second one must not move the start time,
  // which is checked below as 300 and not 350.
  EXPECT_EQ(changed(mark_pending_executing(store, "a", 350)), "no");
  EXPECT_EQ(changed(mark_pending_executed(store, "a", 400)), "yes");
  EXPECT_EQ(changed(mark_pending_orphaned(store, "a", 500)), "no");
  EXPECT_EQ(states(), (std::vector<std::string>{"a:executed:400", "p:pending:100"}));
  // In SQLite, joining text with NULL gives NULL, so the result "300-400" also proves that both
  // times were set.
  auto times = with_connection(store, [](Connection& conn) -> Result<std::vector<std::string>> {
    Result<Statement> stmt = conn.prepare(
        "SELECT exec_started_at_ms || '-' || exec_finished_at_ms FROM pending_actions "
        "WHERE id = 'a'");
    if (!stmt) return fail(stmt.error());
    return collect_rows(*stmt, [](const Statement& r) { return r.column_text(0); });
  });
  ASSERT_TRUE(times);
  EXPECT_EQ(*times, std::vector<std::string>{"300-400"});

  // Orphaning has two valid starting points, approved and executing, and each gets its own row.
  insert({.id = "b", .status = "approved"});
  insert({.id = "c", .status = "executing"});
  EXPECT_EQ(changed(mark_pending_orphaned(store, "b", 600)), "yes");
  EXPECT_EQ(changed(mark_pending_orphaned(store, "c", 600)), "yes");
  EXPECT_EQ(states(), (std::vector<std::string>{"a:executed:400", "b:orphaned:600",
                                                "c:orphaned:600", "p:pending:100"}));
}

// The cutoff is now minus ttl times 1000, held at the smallest value where the exact result would
// lie below it.
TEST(PendingCutoffTest, SaturatesAtTheSmallestValue) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::uint64_t ttl;
    std::int64_t cutoff;
  };
  // The cases at kMin + 999, + 1000 and + 1001 surround the limit: the first would fall one below
  // it, the second lands on it, the third is the first to need no clamping. With the largest ttl
  // even the product with 1000 overflows 64 bits. A ttl of 0 simply gives now, so switching expiry
  // off is not this function's job.
  const Case cases[] = {
      {10'000'000, 3600, 6'400'000},
      {0, 1, -1000},
      {kMin + 999, 1, kMin},
      {kMin + 1000, 1, kMin},
      {kMin + 1001, 1, kMin + 1},
      {0, std::numeric_limits<std::uint64_t>::max(), kMin},
      {kMax, 0, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pending_expiry_cutoff(c.now, c.ttl), c.cutoff) << c.now << " " << c.ttl;
  }
}

}  // namespace
}  // namespace korvend::store
