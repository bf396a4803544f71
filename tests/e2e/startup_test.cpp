// Start-up as a user sees it: the binary run with its own data directory,
// HOME and port; its output lines, files and rows checked from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {
namespace {

namespace fs = std::filesystem;

// Each test owns a DaemonProcess, which launches the daemon when constructed. Tests of existing
// state wait until it is ready, stop it, change its files or rows, start it again and compare the
// output, the store and the HTTP replies. Seeding happens while the daemon is stopped, in an inner
// block that closes the SQLite handle before the next start. Expected output is often compared as
// a whole, so a new start-up message anywhere breaks several tests.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

mode_t permission_bits(const fs::path& p) {
  // Zeroed first, so that a failed stat gives 0, which equals none of the modes the tests expect.
  // The mask below drops the file type and the special bits.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StartupTest, FreshDataDirectoryGetsTokenStoreAndHealth) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  // The whole list is compared: a fresh start prints this line and no resume or memory message.
  EXPECT_EQ(d.plain_stdout_lines(),
            std::vector<std::string>{"korvend daemon listening on http://127.0.0.1:" +
                                     std::to_string(d.port())});
  EXPECT_EQ(d.stderr_text(), "");

  // Sent without the token header, so this also shows that the health route needs none.
  HttpResult health = http_call("GET", d.base_url() + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(
      health.body,
      R"({"connectors":{},"ok":true,"planner":{"mode":"unconfigured"},"service":"korvend-daemon"})");

  // The data directory is created private, and the token survives.
  EXPECT_EQ(permission_bits(d.data_dir()), 0700u);
  std::string token = d.token();
  // regex_match must cover the entire text, so a trailing newline in the token file would fail
  // too.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_EQ(permission_bits(d.data_dir() / "token"), 0600u);

  // Start-up's first store use opened the database at version 11 in WAL mode.
  ASSERT_TRUE(fs::exists(d.data_dir() / "korvend.sqlite"));
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  // WAL mode is recorded in the database file itself, so this separate connection can see what the
  // daemon chose.
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  // group_concat joins all rows, so "11" also proves that there is just one; a leftover older row
  // would give something like "10,11".
  EXPECT_EQ(db.scalar("SELECT group_concat(version) FROM schema_version"), "11");
  // SQLite's internal tables are left out of the count. The number has to change with every table
  // added to or removed from the schema.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                      "'sqlite_%'"),
            "20");

  // The second start uses the same data directory and has to keep the existing token rather than
  // write a new one.
  d.stop();
  d.start();
  ASSERT_TRUE(d.wait_ready());
  EXPECT_EQ(d.token(), token);
}

TEST(StartupTest, TokenFileIsTrimmedOrRegenerated) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  d.stop();
  write_file(d.data_dir() / "token", "  my-token\n");
  d.start();
  ASSERT_TRUE(d.wait_ready());
  EXPECT_EQ(d.token(), "  my-token\n");  // accepted as it is, not rewritten
  d.stop();
  // Only whitespace is left here, which counts as no token at all, so a new one of 64 hex digits
  // replaces it. The token above had text between its blanks and was kept.
  write_file(d.data_dir() / "token", "   \n");
  d.start();
  ASSERT_TRUE(d.wait_ready());
  EXPECT_TRUE(std::regex_match(d.token(), std::regex("[0-9a-f]{64}")));
}

TEST(StartupTest, UnparsableBindAddressFallsBackSilently) {
  // Only this test may use the default port; another program holding it
  // (a daemon the user runs) makes the check impossible, not wrong.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR keeps old connections in TIME_WAIT from making a free port look taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(8780);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // The probe socket is closed before this point in either case, so it does not hold the port
    // against the daemon.
    if (!free) GTEST_SKIP() << "127.0.0.1:8780 is in use";
  }
  // Neither value is a plain IP address with a port: one has a leading space, the other a host
  // name, which is not resolved. Both end at the default address, and each daemon has to release
  // port 8780 before the next one starts.
  for (std::string bind : {" 127.0.0.1:9000", "localhost:9000"}) {
    DaemonProcess d({{{"KORVEND_DAEMON_BIND", bind}}});
    ASSERT_TRUE(d.wait_for_stdout("korvend daemon listening on")) << d.stderr_text();
    EXPECT_EQ(d.plain_stdout_lines().front(), "korvend daemon listening on http://127.0.0.1:8780");
    EXPECT_EQ(d.stderr_text(), "");
  }
}

TEST(StartupTest, Ipv6AddressIsShownInBrackets) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one. getsockname reads the choice back, and the
  // socket is closed so that the daemon can bind the same port.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // If the socket could not be created, the short-circuit skips bind, and the test is skipped
  // below instead of failing on machines without IPv6.
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  socklen_t len = sizeof addr;
  if (ok) ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (fd >= 0) ::close(fd);
  if (!ok) GTEST_SKIP() << "no IPv6 loopback here";
  std::string bind = "[::1]:" + std::to_string(ntohs(addr.sin6_port));
  DaemonProcess d({{{"KORVEND_DAEMON_BIND", bind}}});
  ASSERT_TRUE(d.wait_for_stdout("korvend daemon listening on"));
  EXPECT_EQ(d.plain_stdout_lines().front(), "korvend daemon listening on http://" + bind);
  // The URL is built from bind, not from base_url(), because the variable set above decides where
  // the daemon listens.
  HttpResult health = http_call("GET", "http://" + bind + "/health");
  EXPECT_EQ(health.status, 200);
}

TEST(StartupTest, PortInUseFailsBeforeTouchingFiles) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // This socket stays open until the daemon has exited; closing it earlier would free the port and
  // let the start succeed.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string bind = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  DaemonProcess d({{{"KORVEND_DAEMON_BIND", bind}}});
  EXPECT_EQ(d.wait_exit(), 1);
  ::close(fd);
  // The number is Linux's EADDRINUSE, so this exact text holds on Linux only.
  EXPECT_EQ(d.stderr_text(), "Error: Address already in use (os error 98)\n");
  EXPECT_TRUE(d.plain_stdout_lines().empty());
  // The port is taken before anything is written, so a start that loses it leaves neither a token
  // nor a store behind.
  EXPECT_FALSE(fs::exists(d.data_dir() / "token"));
  EXPECT_FALSE(fs::exists(d.data_dir() / "korvend.sqlite"));
}

// Seeds a stopped daemon's store with what a crash leaves behind.
TEST(StartupTest, RepairsWhatACrashLeftBehind) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  // The first run is needed to create the schema that the inserts below rely on.
  d.stop();
  {
    SqliteFile db(d.data_dir() / "korvend.sqlite");
    // p1, p2 and p3 were approved or executing, so their outcome is unknown and they become
    // orphaned. p4 is pending since 13 ms after the epoch and expires. p5 is pending but created
    // now, so it is not stale; it is rejected because its session s3 has already completed. p6 is
    // finished and stays. The history of s1 already answers call-done, so p2 must not receive a
    // second answer.
    db.exec(R"(
      INSERT INTO sessions(id, status, goal, created_at_ms, updated_at_ms)
        VALUES ('s1', 'open', 'g1', 1, 1), ('s2', 'pending', 'g2', 2, 2),
               ('s3', 'completed', 'g3', 3, 3), ('s4', 'open', 'g4', 4, 4);
      INSERT INTO messages(session_id, seq, role, content_json, tool_call_id, tool_name, ts_ms)
        VALUES ('s1', 0, 'user', '"hi"', NULL, NULL, 1),
               ('s1', 1, 'tool', '{"ok":true}', 'call-done', 'echo', 2);
      INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
          capability_json, args_json, source, status, created_at_ms, updated_at_ms)
        VALUES ('p1', 's1', 'call-1', 'c', 'echo', '{}', '{}', 'chat', 'approved', 10, 10),
               ('p2', 's1', 'call-done', 'c', 'echo', '{}', '{}', 'chat', 'executing', 11, 11),
               ('p3', 's2', 'call-3', 'c', 'echo', '{}', '{}', 'chat', 'approved', 12, 12),
               ('p4', 's3', 'call-4', 'c', 'echo', '{}', '{}', 'chat', 'pending', 13, 13),
               ('p5', 's3', 'call-5', 'c', 'echo', '{}', '{}', 'chat', 'pending',
                CAST(strftime('%s','now') AS INTEGER) * 1000, 0),
               ('p6', 's2', 'call-6', 'c', 'echo', '{}', '{}', 'chat', 'executed', 14, 14);
    )");
  }
  // Temporary files of writes that a crash cut short; a file of the user's
  // that merely looks alike stays.
  const std::vector<fs::path> leftovers = {
      d.data_dir() / ".settings.json.0123456789abcdef.tmp", d.data_dir() / "kill_switch.json.tmp",
      d.data_dir() / "memory" / "memories.jsonl.tmp",
      d.data_dir() / "plugins" / "p1" / ".plugin.installed.json.fedcba9876543210.tmp"};
  for (const fs::path& p : leftovers) write_file(p, "{cut");
  write_file(d.data_dir() / "plugins" / "p1" / "notes.tmp", "mine");
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(d.data_dir() / "plugins" / "p1" / "notes.tmp"));
  // Counted after the repairs: s1 and s2 were ended by them, s4 never ran.
  EXPECT_TRUE(contains(d.plain_stdout_lines(),
                       "korvend resume: 1 incomplete session(s) waiting (use "
                       "/api/sessions/incomplete)"));
  std::vector<std::string> err = d.stderr_lines();
  // The 3 are p1, p2 and p3, and the 1 is p4. The rejection of p5 is printed nowhere, as comparing
  // the whole list shows.
  EXPECT_EQ(err, (std::vector<std::string>{
                     "korvend reconcile: 3 pending action(s) marked orphaned (daemon crashed "
                     "mid-resume)",
                     "korvend reconcile: 1 stale pending action(s) expired"}));
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  // group_concat takes rows as they come, so the inner query sorts them to make the text
  // predictable.
  EXPECT_EQ(db.scalar("SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM "
                      "pending_actions ORDER BY id)"),
            "p1:orphaned,p2:orphaned,p3:orphaned,p4:expired,p5:rejected,p6:executed");
  // A single distinct value shows that the seeded times 10, 11 and 12 were replaced by one shared
  // time.
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT updated_at_ms) FROM pending_actions WHERE status = "
                      "'orphaned'"),
            "1");
  // Each orphaned call the history did not answer yet is audited as its
  // answer says, in its session's commit, then the count.
  auto audit = db.rows(
      "SELECT stream, json_extract(payload_json, '$.session_id') || ' ' || "
      "json_extract(payload_json, '$.result_status'), payload_json FROM audit ORDER BY id");
  // Three actions were orphaned but only two tool_call rows appear, for call-1 and call-3, because
  // p2's call already had its answer. The third row holds the count.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(*audit[0][0], "tool_call");
  EXPECT_EQ(*audit[0][1], "s1 error");
  EXPECT_EQ(*audit[1][0], "tool_call");
  EXPECT_EQ(*audit[1][1], "s2 error");
  EXPECT_EQ(*audit[2][0], "pending_reconcile");
  // This payload has no session_id, and joining NULL with || gives NULL in SQL, so column 1 has no
  // value here and is not read.
  EXPECT_EQ(*audit[2][2], R"({"orphaned":3})");
  // One synthetic result per orphaned or expired call that had no answer
  // yet, and for the call its session still held when its wait ended.
  auto tool_rows = db.rows(
      "SELECT session_id, seq, tool_call_id, tool_name, content_json, kind, usage_json FROM "
      "messages WHERE role = 'tool' AND tool_call_id != 'call-done' ORDER BY session_id, seq");
  // The four are call-1, call-3, call-4 and call-5. The query leaves out call-done, whose single
  // original row is checked separately below.
  ASSERT_EQ(tool_rows.size(), 4u);
  EXPECT_EQ(*tool_rows[0][0], "s1");
  // A synthetic result continues its session's numbering: s1 already held 0 and 1, so it gets 2,
  // while s2 had no messages and starts at 0.
  EXPECT_EQ(*tool_rows[0][1], "2");
  EXPECT_EQ(*tool_rows[0][2], "call-1");
  EXPECT_EQ(*tool_rows[0][4],
            R"({"error":"daemon stopped mid-resume: the call's outcome is unknown and it may have )"
            R"(run","status":"error"})");
  EXPECT_FALSE(tool_rows[0][5].has_value());
  EXPECT_FALSE(tool_rows[0][6].has_value());
  EXPECT_EQ(*tool_rows[1][0], "s2");
  EXPECT_EQ(*tool_rows[1][1], "0");
  EXPECT_EQ(*tool_rows[2][0], "s3");
  EXPECT_EQ(*tool_rows[2][2], "call-4");
  EXPECT_EQ(*tool_rows[2][1], "0");
  EXPECT_EQ(*tool_rows[2][4], R"({"error":"pending action expired","status":"error"})");
  EXPECT_EQ(*tool_rows[3][2], "call-5");
  EXPECT_EQ(*tool_rows[3][4],
            R"({"error":"pending action rejected: the run that held it ended","status":"error"})");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM messages WHERE tool_call_id = 'call-done'"), "1");

  // A second start finds nothing more to repair.
  d.stop();
  d.start();
  ASSERT_TRUE(d.wait_ready());
  // After the restart stderr holds the new run's output only, so the repair lines of the previous
  // run do not show up here.
  EXPECT_EQ(d.stderr_text(), "");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM audit"), "3");
}

// An older daemon stored a run's held calls and stopped before that run's
// close: the session is "open", holds its calls, and its stream has no
// `done`. The next start makes that close: the session waits for the
// decision, its stream tells the calls and ends, and an approval finds them.
TEST(StartupTest, ARunStoppedBetweenItsHeldCallsAndItsCloseIsClosedPending) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  d.stop();
  {
    SqliteFile db(d.data_dir() / "korvend.sqlite");
    // Both actions are dated now, so they do not expire, and 1 ms apart, which gives them distinct
    // creation times. Their call ids match the two blocks of the assistant message. The raw string
    // is cut twice inside a JSON value; adjacent literals are joined without a newline, so the
    // JSON stays whole.
    db.exec(R"(
      INSERT INTO sessions(id, status, goal, created_at_ms, updated_at_ms)
        VALUES ('held', 'open', 'buy', 1, 1);
      INSERT INTO messages(session_id, seq, role, content_json, tool_use_blocks_json, ts_ms)
        VALUES ('held', 0, 'user', '"buy 10 ACME"', NULL, 1),
               ('held', 1, 'assistant', '""',
                '[{"id":"call-1","input":{"qty":10},"name":"place_order","type":"tool_use"},)"
            R"({"id":"call-2","input":{"qty":5},"name":"place_order","type":"tool_use"}]', 2);
      INSERT INTO session_events(session_id, seq, ts_ms, event_json)
        VALUES ('held', 1, 1, '{"content":"on it","session_id":"held","type":"text","v":1}');
      INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
          capability_json, args_json, source, status, created_at_ms, updated_at_ms)
        VALUES ('p1', 'held', 'call-1', 'broker', 'place_order',
                '{"connector_id":"broker","decision":"confirm","execution_class":"gateway_owned",)"
            R"("execution_policy":"confirm","risk":"trading_denied"}', '{"qty":10}', 'chat',
                'pending', CAST(strftime('%s','now') AS INTEGER) * 1000, 0),
               ('p2', 'held', 'call-2', 'broker', 'place_order',
                '{"connector_id":"broker","decision":"confirm","execution_class":"gateway_owned",)"
            R"("execution_policy":"confirm","risk":"read"}', '{"qty":5}', 'chat', 'pending',
                CAST(strftime('%s','now') AS INTEGER) * 1000 + 1, 0);
    )");
  }
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  EXPECT_EQ(d.stderr_lines(),
            (std::vector<std::string>{"korvend reconcile: 1 session(s) closed whose run the "
                                      "daemon stopped after it held its calls"}));
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  EXPECT_EQ(db.scalar("SELECT status FROM sessions WHERE id = 'held'"), "pending");
  EXPECT_EQ(db.scalar("SELECT group_concat(status) FROM pending_actions"), "pending,pending");

  // A follower from the start reads the run's events, its held calls and
  // its `done`.
  auto at_done = [](const std::vector<SseFrame>& frames) {
    return !frames.empty() && frames.back().data &&
           nlohmann::json::parse(*frames.back().data)["type"] == "done";
  };
  SseCapture stream =
      sse_read(d.base_url() + "/api/sessions/held/stream", {d.auth_header()}, at_done);
  EXPECT_TRUE(stream.stopped) << stream.raw;
  std::vector<nlohmann::json> events;
  for (const SseFrame& frame : stream.frames) {
    if (frame.data) events.push_back(nlohmann::json::parse(*frame.data));
  }
  // One stored text event, one tool_pending for each of the two held calls, and the closing
  // "done".
  ASSERT_EQ(events.size(), 4u) << stream.raw;
  EXPECT_EQ(events[0]["type"], "text");
  // The index doubles as the number of the call, so this also fixes the order: call-1 is told
  // before call-2.
  for (int i : {1, 2}) {
    const nlohmann::json& held = events[i];
    EXPECT_EQ(held["type"], "tool_pending");
    EXPECT_EQ(held["tool_call_id"], i == 1 ? "call-1" : "call-2");
    EXPECT_EQ(held["connector_id"], "broker");
    EXPECT_EQ(held["tool_name"], "place_order");
    EXPECT_EQ(held["content"], "awaiting approval for place_order (broker)");
    EXPECT_EQ(held["session_id"], "held");
  }
  EXPECT_EQ(events[1]["args"], nlohmann::json({{"qty", 10}}));
  // The risk is taken from each action's own capability_json. The two seeded values differ, so a
  // mix-up between the calls would show.
  EXPECT_EQ(events[1]["provenance"]["risk"], "trading_denied");
  EXPECT_EQ(events[2]["provenance"]["risk"], "read");
  EXPECT_EQ(events[3]["type"], "done");
  EXPECT_EQ(events[3]["status"], "pending");

  // The calls wait for their decision.
  HttpResult pending = http_call("GET", d.base_url() + "/api/pending", {d.auth_header()});
  ASSERT_EQ(pending.status, 200);
  nlohmann::json items = nlohmann::json::parse(pending.body)["items"];
  ASSERT_EQ(items.size(), 2u) << pending.body;
  // Deciding p1 after the restart shows that a held call can still be found by its id.
  HttpResult rejected =
      http_call("POST", d.base_url() + "/api/pending/p1/reject", {d.auth_header()});
  EXPECT_EQ(rejected.status, 200) << rejected.body;

  // A second start finds nothing more to close.
  d.stop();
  d.start();
  ASSERT_TRUE(d.wait_ready());
  EXPECT_EQ(d.stderr_text(), "");
}

TEST(StartupTest, AFailedReconcileAuditIsReported) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  d.stop();
  {
    SqliteFile db(d.data_dir() / "korvend.sqlite");
    // The trigger is stored in the database file and therefore also applies to the daemon's
    // connection. It refuses only the summary row of the pending_reconcile stream; tool_call audit
    // rows still pass, so the failure is confined to that last step.
    db.exec(R"(
      INSERT INTO sessions(id, status, goal, created_at_ms, updated_at_ms)
        VALUES ('s1', 'open', 'g1', 1, 1);
      INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
          capability_json, args_json, source, status, created_at_ms, updated_at_ms)
        VALUES ('p1', 's1', 'call-1', 'c', 'echo', '{}', '{}', 'chat', 'approved', 10, 10);
      CREATE TRIGGER refuse_audit BEFORE INSERT ON audit WHEN NEW.stream = 'pending_reconcile'
        BEGIN SELECT RAISE(ABORT, 'audit refused'); END;)");
  }
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  std::vector<std::string> err = d.stderr_lines();
  // The failure must be the second line, and its tail has to carry the trigger's own message.
  ASSERT_EQ(err.size(), 2u) << d.stderr_text();
  EXPECT_TRUE(err[1].starts_with("korvend reconcile audit append failed: ")) << err[1];
  EXPECT_NE(err[1].find("audit refused"), std::string::npos) << err[1];
}

// A data directory made by someone else with a looser mode: what the daemon
// creates in it is still its owner's alone.
TEST(StartupTest, FilesCreatedInAnExistingDataDirectoryArePrivate) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  d.stop();
  // The first run made the directory itself with mode 0700, so it is removed and made again by the
  // test.
  fs::remove_all(d.data_dir());
  fs::create_directories(d.data_dir());
  // Set explicitly, because the mode that create_directories leaves depends on the process umask.
  fs::permissions(d.data_dir(), fs::perms(0755));
  d.start();
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  // Turning the switch on makes the daemon write one more file, beyond those of start-up.
  ASSERT_EQ(d.api_call("POST", "/api/kill_switch", "{}").status, 200);
  size_t checked = 0;
  // The iterator visits what is inside the directory but not the directory itself, whose 0755 is
  // checked separately at the end and must be left as it was.
  for (const auto& e : fs::recursive_directory_iterator(d.data_dir())) {
    EXPECT_EQ(permission_bits(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    ++checked;
  }
  EXPECT_GE(checked, 4u);  // token, the store and its two companions, the switch
  // SQLite normally removes the -wal and -shm files when the last connection closes, so they are
  // looked for while the daemon is running.
  for (const char* name : {"korvend.sqlite", "korvend.sqlite-wal", "korvend.sqlite-shm"}) {
    EXPECT_TRUE(fs::exists(d.data_dir() / name)) << name;
  }
  EXPECT_EQ(permission_bits(d.data_dir()), 0755u);
}

TEST(StartupTest, ZeroTtlExpiresNothing) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  d.stop();
  {
    SqliteFile db(d.data_dir() / "korvend.sqlite");
    // Created at 1 ms after the epoch, this action would be stale under any ordinary limit, as p4
    // is in the crash test.
    db.exec(R"(INSERT INTO pending_actions(id, session_id, tool_call_id, connector_id, tool_name,
          capability_json, args_json, status, created_at_ms, updated_at_ms)
        VALUES ('p', 's', 'c1', 'c', 't', '{}', '{}', 'pending', 1, 1);)");
  }
  // A limit of 0 switches expiry off; it does not mean that everything expires at once.
  write_file(d.data_dir() / "settings.json", R"({"agent":{"pending_ttl_seconds":0}})");
  d.start();
  ASSERT_TRUE(d.wait_ready());
  EXPECT_EQ(d.stderr_text(), "");
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  EXPECT_EQ(db.scalar("SELECT status FROM pending_actions"), "pending");
}

TEST(StartupTest, RehydratesEmbeddingsAndWarnsOnBadBlobs) {
  // Covers an unset variable, a filter with an unknown level and an empty filter. The first two
  // still log warnings, so a bad level does not silence the log.
  for (std::optional<std::string> filter :
       {std::optional<std::string>(), std::optional<std::string>("korvend_daemon=bogus"),
        std::optional<std::string>("")}) {
    DaemonProcess d({{{"KORVEND_LOG", filter}}});
    ASSERT_TRUE(d.wait_ready());
    d.stop();
    {
      SqliteFile db(d.data_dir() / "korvend.sqlite");
      // m1 has 8 bytes and loads. m2 has 6, not a multiple of 4, and is skipped with a warning.
      // m3's length of 0 passes the same test and brings the count to two. m4 is NULL and is
      // neither loaded nor warned about.
      db.exec(R"(INSERT INTO memory(id, namespace, content, created_at_ms, embedding) VALUES
          ('m1', 'n', 'a', 1, X'0000803F00000040'), ('m2', 'n', 'b', 1, X'000000000000'),
          ('m3', 'n', 'c', 1, X''), ('m4', 'n', 'd', 1, NULL);)");
    }
    d.start();
    ASSERT_TRUE(d.wait_ready());
    EXPECT_TRUE(contains(d.plain_stdout_lines(), "korvend memory: rehydrated 2 embedding(s)"));
    // The full stdout is needed here, since log records are JSON lines mixed in with the plain
    // ones.
    std::string out = d.stdout_text();
    bool warned = out.find(R"("message":"skipping embedding: byte length not multiple of 4")") !=
                  std::string::npos;
    if (filter && filter->empty()) {
      EXPECT_FALSE(warned);
      EXPECT_EQ(out.find('{'), std::string::npos) << "a set but empty filter logs nothing";
    } else {
      EXPECT_TRUE(warned) << out;
      // The match begins at "level", so whatever a record holds before it, such as a time that
      // varies, is not compared.
      EXPECT_NE(out.find(R"("level":"WARN","fields":{"message":"skipping embedding: byte length )"
                         R"(not multiple of 4","mem_id":"m2","byte_len":6},"target":)"
                         R"("korvend_daemon::state"})"),
                std::string::npos)
          << out;
    }
  }
}

TEST(StartupTest, MalformedJournalLinesAreSkipped) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  d.stop();
  // The file holds one good record, a lone "{" and a blank line. Blank lines are not counted as
  // malformed, hence "skipped 1" below.
  write_file(
      d.data_dir() / "memory" / "memories.jsonl",
      R"({"id":"m1","namespace":"n","content":"c","tags":[],"metadata":{},"created_at_ms":1})"
      "\n{\n\n");
  // "[1]" is valid JSON but no link: the array is read as the fields in order, and its first
  // element is a number where a string is expected.
  write_file(d.data_dir() / "memory" / "links.jsonl",
             "{\"from_id\":\"a\",\"to_id\":\"b\",\"relation\":\"r\"}\n[1]\n");
  // Neither this broken settings file nor the incomplete kill switch below adds a line to the list
  // compared at the end, and the daemon still becomes ready.
  write_file(d.data_dir() / "settings.json", "{not json");
  write_file(d.data_dir() / "kill_switch.json", R"({"reason":"x"})");
  d.start();
  ASSERT_TRUE(d.wait_ready());
  EXPECT_EQ(d.stderr_lines(),
            (std::vector<std::string>{
                "korvend memory: skipping malformed line: EOF while parsing an object at line 1 "
                "column 1",
                "korvend memory: skipped 1 malformed lines",
                "korvend links: skipping malformed line: invalid type: integer `1`, expected a "
                "string at line 1 column 2"}));
}

TEST(StartupTest, PlannerModeFollowsTheRegularProfile) {
  // A complete profile gives "llm"; one without a model is "unconfigured". In the last case the
  // "\n" inside the raw string is a JSON escape, so the parsed key contains a real newline, which
  // no HTTP header value may hold. Because that case also sets an embedding model, the embedder
  // reports the problem on stderr.
  struct Case {
    std::string settings, mode, stderr_text;
  } cases[] = {
      {R"({"llm":{"regular":{"provider":"anthropic","base_url":"http://127.0.0.1:9","model":"m"}}})",
       "llm", ""},
      {R"({"llm":{"regular":{"provider":"anthropic","base_url":"http://127.0.0.1:9"}}})",
       "unconfigured", ""},
      {R"({"llm":{"regular":{"provider":"x","base_url":"http://127.0.0.1:9","model":"m",)"
       R"("max_tokens":0}}})",
       "unconfigured", ""},
      {R"({"agent":{"embedding_model":"e"},"llm":{"regular":{"provider":"x",)"
       R"("base_url":"http://127.0.0.1:9","model":"m","api_key":"a\nb"}}})",
       "unconfigured", "korvend embedder build failed: failed to parse header value\n"},
  };
  for (const auto& c : cases) {
    DaemonProcess d;
    ASSERT_TRUE(d.wait_ready());
    d.stop();
    write_file(d.data_dir() / "settings.json", c.settings);
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
    HttpResult health = http_call("GET", d.base_url() + "/health");
    EXPECT_NE(health.body.find("\"mode\":\"" + c.mode + "\""), std::string::npos)
        << c.settings << " -> " << health.body;
    EXPECT_EQ(d.stderr_text(), c.stderr_text) << c.settings;
  }
}

TEST(StartupTest, UnopenableStoreIsReportedAndTheDaemonServes) {
  // Declared before the daemon and therefore destroyed after it, so the directory outlives the
  // process that uses it.
  TempDir scratch;
  fs::path data = scratch.path() / "data";
  fs::create_directories(data / "korvend.sqlite");  // a directory where the file belongs
  DaemonProcess d({{{"KORVEND_DATA_DIR", data.string()}}});
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  std::vector<std::string> err = d.stderr_lines();
  // The fixed prefix is compared byte for byte and must match the daemon's own UTF-8 text.
  std::string open_error = "打开 SQLite 存储 " + (data / "korvend.sqlite").string();
  // Each start-up step that needs the store tries to open it, reports the failure under its own
  // name and lets the next step run, which gives thirteen lines. Their order is the order of the
  // steps, so a step added or moved at start-up needs the same change here.
  EXPECT_EQ(err,
            (std::vector<std::string>{"korvend reconcile audit journals failed: " + open_error,
                                      "korvend reconcile kill switch failed: " + open_error,
                                      "korvend reconcile owed effects failed: " + open_error,
                                      "korvend reconcile orphaned pending failed: " + open_error,
                                      "korvend reconcile calls out failed: " + open_error,
                                      "korvend reconcile answered resumes failed: " + open_error,
                                      "korvend expire stale pending failed: " + open_error,
                                      "korvend reconcile held calls failed: " + open_error,
                                      "korvend reconcile abandoned runs failed: " + open_error,
                                      "korvend reconcile research runs failed: " + open_error,
                                      "korvend reconcile subagent runs failed: " + open_error,
                                      "korvend resume scan failed: " + open_error,
                                      "korvend memory embedding rehydrate failed: " + open_error}));
  EXPECT_EQ(http_call("GET", d.base_url() + "/health").status, 200);
  // The token does not depend on the store and is still written, here into the directory named by
  // the environment variable.
  EXPECT_TRUE(fs::exists(data / "token"));
}

}  // namespace
}  // namespace korvend::testing
