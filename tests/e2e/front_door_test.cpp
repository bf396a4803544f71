// The front door as a client sees it: authentication, the API version, the
// route table's 404/405 answers, body rejections, settings and kill switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>

#include "tests/support/daemon_process.hpp"
#include "tests/support/shared_daemon.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

namespace fs = std::filesystem;

// Sends HTTP requests to a running daemon and compares the status, headers and body it answers
// with. The tests in this fixture share the daemon behind daemon_; the state-changing requests
// they send are ones it must refuse, so no test depends on what another left behind. The later
// tests rewrite settings.json, arm the kill switch or restart the process, so they construct a
// DaemonProcess of their own, wait for wait_ready and then also check the files and the audit
// table in its data directory.
class FrontDoorTest : public SharedDaemonTest<FrontDoorTest> {
 protected:
  // Adds no header by itself, so a request is unauthenticated unless the caller passes a token;
  // the 401 checks rely on that.
  static HttpResult call(const std::string& method, const std::string& path,
                         std::vector<std::string> headers = {}, const std::string& body = {}) {
    return http_call(method, daemon_->base_url() + path, headers, body);
  }
  static std::string auth() { return "Authorization: Bearer " + daemon_->token(); }
  // With json set to false a body goes out without its content type, which the 415 check needs. An
  // empty body gets no content type either way.
  static HttpResult authed(const std::string& method, const std::string& path,
                           const std::string& body = {}, bool json = true) {
    std::vector<std::string> headers = {auth()};
    if (json && !body.empty()) headers.push_back("Content-Type: application/json");
    return call(method, path, headers, body);
  }
};

TEST_F(FrontDoorTest, VersionAndHealthNeedNoToken) {
  HttpResult v = call("GET", "/api/version");
  EXPECT_EQ(v.status, 200);
  // The comparison is on the exact text, so key order, spacing and the number and string forms of
  // the version are part of what clients get.
  EXPECT_EQ(v.body, R"({"api_version":3,"header":"x-korvend-api-version","version":"3"})");
  EXPECT_EQ(v.headers["x-korvend-api-version"], "3");
  EXPECT_EQ(v.headers["content-type"], "application/json");
  // An open path reports a wrong method without asking for a token, while PUT on /api/sessions
  // without one gets 401.
  EXPECT_EQ(call("POST", "/api/version").status, 405);
  // The query string takes no part in matching the open path, but a trailing slash does: /health/
  // is a different path, so it needs a token and then turns out not to exist.
  EXPECT_EQ(call("GET", "/health?probe=1").status, 200);
  EXPECT_EQ(call("GET", "/health/").status, 401);
  EXPECT_EQ(authed("GET", "/health/").status, 404);
}

TEST_F(FrontDoorTest, BearerTokenMustMatchExactly) {
  std::string token = daemon_->token();
  // Each header departs from the valid one in one way: two blanks, a letter in place of the blank,
  // no scheme, one character too many, the first one missing, no Authorization at all. The last
  // literal is wrapped in std::string because the braced list must have a single element type.
  for (std::string header :
       {"Authorization: Bearer  " + token, "Authorization: Bearerx" + token,
        "Authorization: " + token, "Authorization: Bearer " + token + "x",
        "Authorization: Bearer " + token.substr(1), std::string("X-Other: 1")}) {
    HttpResult r = call("GET", "/api/settings/agent", {header});
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.body, R"({"error":"unauthorized","ok":false})") << header;
    EXPECT_EQ(r.headers["x-korvend-api-version"], "3");
  }
  // The same path with the right header succeeds, so the refusals above come from the header and
  // not from the route.
  EXPECT_EQ(authed("GET", "/api/settings/agent").status, 200);
  // The scheme name is matched without regard to case; the token is not.
  for (std::string header : {"Authorization: bearer " + token, "Authorization: BEARER " + token}) {
    EXPECT_EQ(call("GET", "/api/settings/agent", {header}).status, 200) << header;
  }
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token without lowercase letters equals its uppercase form and would rightly be accepted, so
  // the check is skipped then.
  if (upper != token) {
    EXPECT_EQ(call("GET", "/api/settings/agent", {"Authorization: Bearer " + upper}).status, 401);
  }
}

TEST_F(FrontDoorTest, UnknownPathsAndWrongMethods) {
  HttpResult unknown = authed("GET", "/api/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(unknown.headers["x-korvend-api-version"], "3");
  // Authentication comes before routing: without a token an unknown path looks the same as a known
  // one.
  EXPECT_EQ(call("GET", "/api/nope").status, 401);

  HttpResult put = authed("PUT", "/api/sessions");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  std::set<std::string> allowed;
  std::string allow = put.headers["allow"];
  // Splits the Allow header at its commas into a set, so the order and spacing of the methods do
  // not matter. At the last item find returns npos and substr stops at the end of the text. The
  // break is needed because npos + 1 wraps to 0 and would start the scan again.
  for (size_t start = 0; start <= allow.size();) {
    size_t comma = allow.find(',', start);
    std::string m = allow.substr(start, comma - start);
    while (!m.empty() && m.front() == ' ') m.erase(0, 1);
    allowed.insert(m);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  EXPECT_EQ(allowed, (std::set<std::string>{"GET", "HEAD", "POST", "DELETE"}));
  EXPECT_EQ(call("PUT", "/api/sessions").status, 401);
  // 405 and not 404: the path is known and just the method is missing.
  EXPECT_EQ(authed("DELETE", "/api/sessions/incomplete").status, 405);
  EXPECT_EQ(authed("OPTIONS", "/api/settings/agent").status, 405);

  HttpResult head = authed("HEAD", "/api/settings/agent");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(FrontDoorTest, BodyRejectionsArePlainText) {
  // 2 * 1024 * 1024 + 1 bytes, one more than 2 MiB.
  std::string big(2097153, ' ');
  HttpResult too_big = authed("POST", "/api/settings/agent", big);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.headers["x-korvend-api-version"], "3");
  // Without a token the same body gets 401, so the missing token outranks the size.
  EXPECT_EQ(call("POST", "/api/settings/agent", {"Content-Type: application/json"}, big).status,
            401);

  HttpResult no_type = authed("POST", "/api/settings/agent", "{}", false);
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");

  // Text that is not JSON gives 400, while well-formed JSON that does not fit the expected fields
  // gives 422, as the next request shows.
  HttpResult bad = authed("POST", "/api/settings/agent", "{\"a\":");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the
  // parser's detail after it is left open.
  EXPECT_EQ(bad.body.rfind("Failed to parse the request body as JSON", 0), 0u) << bad.body;

  // The reason is valid, so the extra field alone causes the refusal, and the shared daemon's
  // switch stays unarmed.
  HttpResult unfit = authed("POST", "/api/kill_switch", R"({"reason":"x","extra":1})");
  EXPECT_EQ(unfit.status, 422);
  EXPECT_EQ(unfit.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u)
      << unfit.body;
  EXPECT_NE(unfit.body.find("unknown field `extra`, expected `reason`"), std::string::npos)
      << unfit.body;
}

TEST_F(FrontDoorTest, PluginDisableOfUnknownOrUnsafeIdsIsNotFound) {
  // Percent-decoded, the last four are "..", "a/b", "a\b" and an id with a NUL byte in it.
  for (std::string id : {"nope", "..", "%2E%2E", "a%2Fb", "a%5Cb", "a%00b"}) {
    HttpResult r = authed("POST", "/api/plugins/" + id + "/disable");
    EXPECT_EQ(r.status, 404) << id;
    // An unmatched route answers 404 with an empty body, so this body shows that the id reached
    // the plugin handler, even with an encoded slash in it.
    EXPECT_EQ(r.body, R"({"error":"plugin_not_found","ok":false})") << id;
  }
}

// Tests below start a daemon of their own.

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so that a failed stat yields mode 0, which does not pass for 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits and drops the file type: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

TEST(FrontDoorStateTest, SettingsRoundTripKeepsOtherKeys) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  auto post = [&](const std::string& body) {
    return http_call("POST", d.base_url() + "/api/settings/agent",
                     {"Authorization: Bearer " + d.token(), "Content-Type: application/json"},
                     body);
  };
  HttpResult defaults = http_call("GET", d.base_url() + "/api/settings/agent",
                                  {"Authorization: Bearer " + d.token()});
  EXPECT_EQ(defaults.status, 200);
  // The 59 characters end inside the second key's name, so the check fixes the first setting and
  // the order but not the later values.
  EXPECT_EQ(defaults.body.substr(0, 59),
            R"({"ok":true,"settings":{"agentic_loop":true,"agentic_max_ite)");

  // Neither key belongs to the agent settings being changed, so both must come through the update.
  // The file is written compactly; finding it indented below proves that the daemon rewrote it.
  write_file(d.data_dir() / "settings.json", R"({"llm":{"regular":{"model":"m"}},"zz":[1]})");
  HttpResult changed = post(R"({"goal_decompose":false})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find(R"("goal_decompose":false)"), std::string::npos) << changed.body;
  std::string file = read_file(d.data_dir() / "settings.json");
  EXPECT_NE(file.find("\"llm\": {\n    \"regular\": {\n      \"model\": \"m\""), std::string::npos)
      << file;
  EXPECT_NE(file.find("\"zz\": [\n    1\n  ]"), std::string::npos) << file;
  // A profile in settings.json can carry an api_key, so group and others get no access.
  EXPECT_EQ(mode_of(d.data_dir() / "settings.json"), 0600u);

  HttpResult array = post("[1]");
  EXPECT_EQ(array.body, R"({"error":"request body must be a JSON object","ok":false})");

  // Neither a body that does not read nor an unreadable file replaces the
  // stored settings.
  std::string before = read_file(d.data_dir() / "settings.json");
  HttpResult wrong = post(R"({"max_tool_calls":-1})");
  EXPECT_NE(wrong.body.find(R"("ok":false)"), std::string::npos) << wrong.body;
  EXPECT_EQ(read_file(d.data_dir() / "settings.json"), before);
  // The posted body is valid this time, so the refusal can come from the stored file alone. Its
  // broken text must stay for the user to repair.
  write_file(d.data_dir() / "settings.json", "{broken");
  HttpResult unreadable = post(R"({"max_tool_calls":3})");
  EXPECT_NE(unreadable.body.find(R"("ok":false)"), std::string::npos) << unreadable.body;
  EXPECT_EQ(read_file(d.data_dir() / "settings.json"), "{broken");
}

// A file last changed long ago answers from the daemon's kept copy; every
// way of changing it afterwards shows on the next read: written in place with
// the same size, its time set back to the old one, replaced, removed.
TEST(FrontDoorStateTest, SettingsReadsSeeEveryChangeOfTheFile) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  const fs::path file = d.data_dir() / "settings.json";
  auto get = [&] { return d.api_call("GET", "/api/settings/agent").body; };
  // Sets the modification time back an hour, so the file counts as unchanged for long without the
  // test having to wait.
  auto age = [&] { fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1)); };
  const std::string off = R"({"agent":{"goal_decompose":false}})";
  // The blank after true makes this text as long as the other one: "true " and "false" are five
  // characters each.
  const std::string on_ = R"({"agent":{"goal_decompose":true }})";
  write_file(file, off);
  age();
  const std::string first = get();
  ASSERT_NE(first.find(R"("goal_decompose":false)"), std::string::npos) << first;
  EXPECT_EQ(get(), first);

  const auto old_time = fs::last_write_time(file);
  {
    // In place: same inode, same size.
    std::FILE* f = std::fopen(file.c_str(), "r+");
    // Mode r+ opens the file without truncating or replacing it. The fclose below has to come
    // before the time is set back, because flushing the buffer would move the time again.
    ASSERT_NE(f, nullptr);
    std::fputs(on_.c_str(), f);
    std::fclose(f);
  }
  // Inode, size and modification time now match the kept copy, so comparing those three would miss
  // the change. The inode's change time still moves.
  fs::last_write_time(file, old_time);
  EXPECT_NE(get().find(R"("goal_decompose":true)"), std::string::npos);

  // Goes back to false because the default is true; otherwise removing the file would show no
  // difference.
  write_file(file, off);
  age();
  EXPECT_NE(get().find(R"("goal_decompose":false)"), std::string::npos);
  fs::remove(file);
  EXPECT_NE(get().find(R"("goal_decompose":true)"), std::string::npos) << "defaults";
}

TEST(FrontDoorStateTest, KillSwitchIsPersistedAuditedAndRestored) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  std::string auth = "Authorization: Bearer " + d.token();
  HttpResult armed = http_call("POST", d.base_url() + "/api/kill_switch",
                               {auth, "Content-Type: application/json"}, R"({"reason":"stop"})");
  EXPECT_EQ(armed.body,
            R"({"armed":true,"cancelled_active":0,"model_requests_not_stopped":0,"ok":true})");
  std::string file = read_file(d.data_dir() / "kill_switch.json");
  // The 34 characters stop right after the armed_at_ms key, before a timestamp that differs
  // between runs.
  EXPECT_EQ(file.substr(0, 34), "{\n  \"armed\": true,\n  \"armed_at_ms\"");
  EXPECT_NE(file.find("\n  \"reason\": \"stop\"\n}"), std::string::npos) << file;
  EXPECT_EQ(mode_of(d.data_dir() / "kill_switch.json"), 0600u);
  EXPECT_FALSE(fs::exists(d.data_dir() / "kill_switch.json.tmp"));

  HttpResult refused = http_call("POST", d.base_url() + "/api/kill_switch",
                                 {auth, "Content-Type: application/json"}, R"({"other":1})");
  EXPECT_EQ(refused.status, 422);
  // The refused request leaves the file byte for byte as it was, including the time of arming.
  EXPECT_EQ(read_file(d.data_dir() / "kill_switch.json"), file);

  // The process memory is gone after this, so the armed state must come from the data directory.
  // The token read before the restart has to stay valid too.
  d.stop();
  d.start();
  ASSERT_TRUE(d.wait_ready());
  HttpResult restored = http_call("GET", d.base_url() + "/api/kill_switch", {auth});
  EXPECT_NE(restored.body.find(R"("armed":true)"), std::string::npos) << restored.body;
  EXPECT_NE(restored.body.find(R"("reason":"stop")"), std::string::npos) << restored.body;

  // The second pass disarms a switch that is already off. It gets the same answer and still adds
  // an audit row, hence the two {"armed":false} entries below.
  for (int i = 0; i < 2; ++i) {
    HttpResult disarmed = http_call("DELETE", d.base_url() + "/api/kill_switch", {auth});
    EXPECT_EQ(disarmed.body, R"({"armed":false,"ok":true})");
  }
  file = read_file(d.data_dir() / "kill_switch.json");
  EXPECT_NE(file.find("\"armed\": false"), std::string::npos);
  EXPECT_NE(file.find("\"reason\": null"), std::string::npos);
  SqliteFile db(d.data_dir() / "korvend.sqlite");
  // The inner query fixes the row order before group_concat joins the payloads. The refused
  // request left no row.
  EXPECT_EQ(db.scalar("SELECT group_concat(payload_json, '|') FROM (SELECT payload_json FROM audit "
                      "WHERE stream = 'kill_switch' ORDER BY id)"),
            R"({"armed":true,"cancelled_active":0}|{"armed":false}|{"armed":false})");
  auto chain = db.rows("SELECT prev_hash, curr_hash FROM audit ORDER BY id");
  // Each row's prev_hash must equal the curr_hash of the row before it, across all streams. The
  // loop starts at 1 because the first row has no predecessor.
  for (size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(*chain[i][0], *chain[i - 1][1]);
}

// A switch that cannot be stored still changes in memory, but the operator
// is told it will not survive a restart; an audit entry that cannot be
// appended is logged and named in the answer.
TEST(FrontDoorStateTest, KillSwitchThatCannotBeStoredIsNotAnsweredAsSuccess) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_ready());
  // The first run created the database with its audit table, which the trigger below needs; the
  // changes are made while the daemon is down.
  d.stop();
  // A directory in the file's place makes every replacement fail, also for root.
  fs::create_directories(d.data_dir() / "kill_switch.json" / "in_the_way");
  {
    SqliteFile db(d.data_dir() / "korvend.sqlite");
    db.exec(
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit "
        "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;");
  }
  d.start();
  ASSERT_TRUE(d.wait_ready());
  // The text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string, hence the x delimiter.
  const std::string refused =
      R"x({"error":"persist failed: Is a directory (os error 21)","missing_record":"kill switch )x"
      R"x(audit entry could not be stored: audit refused","ok":false})x";

  HttpResult armed = d.api_call("POST", "/api/kill_switch", R"({"reason":"r"})");
  EXPECT_EQ(armed.status, 500);
  EXPECT_EQ(armed.body, refused);
  HttpResult state = d.api_call("GET", "/api/kill_switch");
  EXPECT_NE(state.body.find(R"("armed":true)"), std::string::npos) << state.body;

  HttpResult disarmed = d.api_call("DELETE", "/api/kill_switch");
  EXPECT_EQ(disarmed.status, 500);
  EXPECT_EQ(disarmed.body, refused);
  state = d.api_call("GET", "/api/kill_switch");
  EXPECT_NE(state.body.find(R"("armed":false)"), std::string::npos) << state.body;

  EXPECT_FALSE(fs::exists(d.data_dir() / "kill_switch.json.tmp"));
  std::string log = d.stdout_text();
  size_t audit_failures = 0;
  // Stepping one past each match keeps find from returning the same place again. Two are expected,
  // one for arming and one for disarming.
  for (size_t at = 0; (at = log.find("audit chain append failed", at)) != std::string::npos; ++at) {
    ++audit_failures;
  }
  EXPECT_EQ(audit_failures, 2u) << log;
  EXPECT_NE(log.find(R"("stream":"kill_switch")"), std::string::npos) << log;
  EXPECT_NE(log.find("audit refused"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvend::testing
