// The memory routes as a client sees them: writing a memory (journal line,
// SQLite row, audit entry), searching with the plain ranking, invalidating,
// and what a restart keeps of it all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/daemon_process.hpp"
#include "tests/support/sqlite_file.hpp"

namespace korvend::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// gtest builds a new fixture object for each test, so each has a daemon of its own. A test waits
// for it to be ready before the first request.
class MemoryRoutesTest : public ::testing::Test {
 protected:
  // The token and base URL are asked for on each call, so the helper also serves after a restart.
  // A call without a body, such as an invalidation, sends no content type.
  HttpResult post(const std::string& path, const std::string& body = {}) {
    std::vector<std::string> headers = {"Authorization: Bearer " + daemon_.token()};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_call("POST", daemon_.base_url() + path, headers, body);
  }
  // A wrong status is recorded but does not end the test. Parsing is told not to throw, so an
  // answer that is not JSON comes back as a discarded value.
  Json post_json(const std::string& path, const std::string& body, long status = 200) {
    HttpResult r = post(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  fs::path journal() const { return daemon_.data_dir() / "memory" / "memories.jsonl"; }
  std::vector<std::string> journal_lines() const { return read_lines(journal()); }

  DaemonProcess daemon_;
};

TEST_F(MemoryRoutesTest, AWrittenMemoryIsJournaledMirroredAuditedAndFound) {
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  // The input is untidy on purpose: the namespace is lowercased, the content trimmed, and "Crypto"
  // and "crypto " fall together into one tag.
  Json written = post_json(
      "/api/memory",
      R"({"namespace":"Notes","content":"  remember BTC funding  ","tags":["Crypto","crypto "]})");
  ASSERT_EQ(written["ok"], true);
  const Json& entry = written["entry"];
  const std::string id = entry["id"];
  EXPECT_EQ(entry["namespace"], "notes");
  EXPECT_EQ(entry["content"], "remember BTC funding");
  EXPECT_EQ(entry["tags"], Json::array({"crypto"}));
  EXPECT_EQ(entry["kind"], "episodic");
  EXPECT_EQ(entry["importance"], 1.0);
  EXPECT_EQ(entry["access_count"], 0);
  // The request names neither origin nor trust, so these are the defaults; a later write in this
  // test gives its own trust.
  EXPECT_EQ(entry["metadata"], Json({{"__prov_origin", "user"}, {"__prov_trust", "verified"}}));

  std::vector<std::string> lines = journal_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The keys are taken from the raw line because a parsed Json would sort them. Fields with no
  // value yet, such as invalidated_at_ms, are left out of the line and not written as null.
  EXPECT_EQ(keys_in_order(lines[0]),
            (std::vector<std::string>{"id", "namespace", "content", "tags", "metadata",
                                      "created_at_ms", "kind", "importance", "access_count"}));
  // Json treats 1 and 1.0 as equal, so the check on the entry above cannot tell them apart; the
  // text of the line can.
  EXPECT_NE(lines[0].find(R"("importance":1.0,)"), std::string::npos) << lines[0];

  {
    SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
    auto rows = db.rows("SELECT tags_json, outcome_json, embedding, namespace FROM memory");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], R"(["crypto"])");
    // The missing outcome is an SQL NULL, not the JSON text "null"; the same goes for the
    // embedding below.
    EXPECT_EQ(rows[0][1], std::nullopt);
    EXPECT_EQ(rows[0][2], std::nullopt);
    EXPECT_EQ(rows[0][3], "notes");
    Json payload =
        Json::parse(db.scalar("SELECT payload_json FROM audit WHERE stream = 'memory_write'"));
    std::vector<std::string> payload_keys;
    for (const auto& [key, value] : payload.items()) payload_keys.push_back(key);
    // Json has sorted these keys, so this fixes which fields are audited, not their order. The
    // content is not among them.
    EXPECT_EQ(payload_keys,
              (std::vector<std::string>{"created_at_ms", "id", "kind", "namespace", "tags"}));
    EXPECT_EQ(payload["id"], id);
  }
  HttpResult verified = http_call("GET", daemon_.base_url() + "/api/audit/chain/verify",
                                  {"Authorization: Bearer " + daemon_.token()});
  EXPECT_EQ(verified.body, R"({"ok":true,"verdict":"valid"})");

  // The route ranks by tokens only and records no access.
  for (int round = 0; round < 2; ++round) {
    // The second round would show an access_count of 1 if the first search had been recorded.
    Json found = post_json("/api/memory/search", R"({"query":"funding"})");
    ASSERT_EQ(found["hits"].size(), 1u);
    EXPECT_EQ(found["hits"][0]["score"], 2);
    EXPECT_EQ(found["hits"][0]["entry"]["access_count"], 0);
    EXPECT_FALSE(found["hits"][0]["entry"].contains("last_access_ms"));
  }
  post_json("/api/memory",
            R"({"namespace":"n","content":"breakout strategy works","tags":["strategy"],)"
            R"("trust":"inferred"})");
  // Case, the double space and the exclamation mark do not matter. Both words are in the content
  // and one is also a tag; the score of 5 fits two for each content word and one for the tag, as
  // "funding" alone scored 2.
  Json breakout = post_json("/api/memory/search", R"({"query":"Breakout  strategy!"})");
  ASSERT_EQ(breakout["hits"].size(), 1u);
  EXPECT_EQ(breakout["hits"][0]["score"], 5);
  EXPECT_EQ(breakout["hits"][0]["entry"]["metadata"]["__prov_trust"], "inferred");
  // A limit of 0 is a valid request that finds nothing, unlike -1, which is refused as a bad body.
  EXPECT_EQ(post("/api/memory/search", R"({"query":"funding","limit":0})").body,
            R"({"hits":[],"ok":true})");
}

TEST_F(MemoryRoutesTest, BadBodies) {
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  // This body parses, and its content is blank only once trimmed, so it gets a 400 with a JSON
  // error. The cases below fail while the body is being read and get a 422 with plain text.
  HttpResult blank = post("/api/memory", R"({"namespace":"n","content":" \n "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"memory content must not be empty","ok":false})");

  struct Case {
    std::string path, body, text;
  } cases[] = {
      {"/api/memory", R"({"namespace":"n"})", "missing field `content`"},
      {"/api/memory", R"({"namespace":"n","content":"c","kind":"dream"})",
       "unknown variant `dream`, expected one of `episodic`, `semantic`, `procedural`"},
      {"/api/memory/search", R"({"query":"q","limit":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"/api/memory/search", R"({"query":"q","kind":"x"})", "unknown variant `x`"},
      {"/api/memory/search", R"({"limit":1})", "missing field `query`"},
  };
  for (const Case& c : cases) {
    HttpResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    // rfind from position 0 can match only at the start, so this asks whether the answer begins
    // with the prefix.
    EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u)
        << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  EXPECT_TRUE(journal_lines().empty());
}

// Fields over their limits are refused with 400 and nothing is written;
// fields at their limits are taken.
TEST_F(MemoryRoutesTest, OversizedFieldsAreRefused) {
  ASSERT_TRUE(daemon_.wait_ready()) << daemon_.stderr_text();
  // Starts from a body that would be accepted and sets one key, so a refusal can only come from
  // that field. Setting content or namespace replaces the short default.
  auto memory = [](const std::string& key, Json value) {
    Json body = {{"namespace", "n"}, {"content", "c"}};
    body[key] = std::move(value);
    return body;
  };
  auto search = [](const std::string& key, Json value) {
    Json body = {{"query", "q"}};
    body[key] = std::move(value);
    return body;
  };
  const std::string name_over(257, 'n');
  // {"k":"..."} with 65529 letters is 65537 bytes of JSON text.
  const Json object_over = {{"k", std::string(65529, 'm')}};
  // One over the limit in each case. The 65 tags are all "t" and would shrink to one once
  // duplicates are dropped, so the count has to be checked on the list as sent.
  struct Case {
    std::string path;
    Json body;
    std::string field, error;
    std::size_t limit;
  } cases[] = {
      {"/api/memory", memory("content", std::string(65537, 'c')), "content",
       "content is longer than 65536 bytes", 65536},
      {"/api/memory", memory("namespace", name_over), "namespace",
       "namespace is longer than 256 bytes", 256},
      {"/api/memory", memory("tags", std::vector<std::string>(65, "t")), "tags",
       "tags has more than 64 entries", 64},
      {"/api/memory", memory("tags", {"t", name_over}), "tags",
       "an entry of tags is longer than 256 bytes", 256},
      {"/api/memory", memory("metadata", object_over), "metadata",
       "metadata is longer than 65536 bytes as JSON text", 65536},
      {"/api/memory", memory("outcome", object_over), "outcome",
       "outcome is longer than 65536 bytes as JSON text", 65536},
      {"/api/memory", memory("source_origin", name_over), "source_origin",
       "source_origin is longer than 256 bytes", 256},
      {"/api/memory", memory("trust", name_over), "trust", "trust is longer than 256 bytes", 256},
      {"/api/memory/search", search("query", std::string(32769, 'q')), "query",
       "query is longer than 32768 bytes", 32768},
      {"/api/memory/search", search("namespace", name_over), "namespace",
       "namespace is longer than 256 bytes", 256},
      {"/api/memory/search", search("tags", std::vector<std::string>(65, "t")), "tags",
       "tags has more than 64 entries", 64},
  };
  for (const Case& c : cases) {
    HttpResult refused = post(c.path, c.body.dump());
    EXPECT_EQ(refused.status, 400) << c.path << " " << c.field;
    EXPECT_EQ(
        refused.body,
        Json({{"error", c.error}, {"field", c.field}, {"limit", c.limit}, {"ok", false}}).dump());
  }
  EXPECT_TRUE(journal_lines().empty());

  // The JSON around the letters takes 8 bytes, so 65528 + 8 = 65536, exactly the limit.
  const Json object_at_limit = {{"k", std::string(65528, 'm')}};
  // All the fields are at their limits together, some 213,760 letters in one body, so the request
  // as a whole must be allowed to be far larger than its largest field.
  Json at_limits = {{"namespace", std::string(256, 'n')},
                    {"content", std::string(65536, 'c')},
                    {"tags", std::vector<std::string>(64, std::string(256, 't'))},
                    {"metadata", object_at_limit},
                    {"outcome", object_at_limit},
                    {"source_origin", std::string(256, 'o')},
                    {"trust", std::string(256, 'v')}};
  Json written = post_json("/api/memory", at_limits.dump());
  EXPECT_EQ(written["ok"], true);
  EXPECT_EQ(journal_lines().size(), 1u);
  Json query = {{"query", std::string(32768, 'q')},
                {"namespace", std::string(256, 'n')},
                {"tags", std::vector<std::string>(64, std::string(256, 't'))}};
  EXPECT_EQ(post_json("/api/memory/search", query.dump())["ok"], true);
}

TEST_F(MemoryRoutesTest, InvalidationKeepsUnreadLinesAndSurvivesARestart) {
  ASSERT_TRUE(daemon_.wait_ready());
  daemon_.stop();
  // One entry without kind, importance or access_count, which must still load, then a line that is
  // not JSON, then a blank one.
  write_file(journal(),
             R"({"id":"m1","namespace":"n","content":"funding rates","tags":[],"metadata":{},)"
             R"("created_at_ms":1000})"
             "\n{\n\n");
  daemon_.start();
  ASSERT_TRUE(daemon_.wait_ready());
  // The whole list is compared, so the blank line has to pass without a message. The position in
  // the message counts within the line itself, as the bad text is on the file's second line.
  EXPECT_EQ(daemon_.stderr_lines(),
            (std::vector<std::string>{"korvend memory: skipping malformed line: EOF while "
                                      "parsing an object at line 1 column 1",
                                      "korvend memory: skipped 1 malformed lines"}));
  // An empty query still finds the entry, though there is no word to match.
  ASSERT_EQ(post_json("/api/memory/search", R"({"query":""})")["hits"].size(), 1u);

  Json first = post_json("/api/memory/m1/invalidate", "");
  ASSERT_TRUE(first["invalidated_at_ms"].is_number_integer()) << first;
  const int64_t t = first["invalidated_at_ms"];
  EXPECT_EQ(first, Json({{"id", "m1"}, {"invalidated_at_ms", t}, {"ok", true}}));
  // A second invalidation succeeds but gives no new time. The first time stays in force, as the
  // journal check below shows, and the audit count stays at 1.
  EXPECT_EQ(post("/api/memory/m1/invalidate").body,
            R"({"already_invalidated":true,"id":"m1","ok":true})");
  HttpResult missing = post("/api/memory/nope/invalidate");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"memory entry not found","ok":false})");
  {
    SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM audit WHERE stream = 'memory_invalidate'"), "1");
  }
  std::vector<std::string> lines = journal_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("invalidated_at_ms":)" + std::to_string(t)), std::string::npos);
  // The line that could not be read is carried over as it was, so invalidating one entry does not
  // cost the user the text of another.
  EXPECT_EQ(lines[1], "{");
  EXPECT_FALSE(fs::exists(daemon_.data_dir() / "memory" / "memories.jsonl.tmp"));

  // From here on the invalidation can only come from what was stored on disk.
  daemon_.stop();
  daemon_.start();
  ASSERT_TRUE(daemon_.wait_ready());
  auto valid_at = [&](int64_t at) {
    return post_json("/api/memory/search", R"({"query":"funding","only_valid":true,"as_of_ms":)" +
                                               std::to_string(at) + "}")["hits"];
  };
  // An entry stops being valid at the very millisecond of its invalidation: with t = 5000 it is
  // gone at 5000 and still found at 4999.
  EXPECT_TRUE(valid_at(t).empty());
  Json before = valid_at(t - 1);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["entry"]["invalidated_at_ms"], t);
  // Without only_valid the search still returns the invalidated entry.
  EXPECT_EQ(post_json("/api/memory/search", R"({"query":"funding"})")["hits"].size(), 1u);
}

TEST_F(MemoryRoutesTest, AnUnwritableJournalAnswers500AndTheEntryStaysSearchable) {
  ASSERT_TRUE(daemon_.wait_ready());
  // A plain file where the journal's directory belongs makes any path below it fail with error 20.
  // This has to happen before the first memory is written, while the name is still free.
  write_file(daemon_.data_dir() / "memory", "not a directory");
  HttpResult r = post("/api/memory", R"({"namespace":"n","content":"kept in memory"})");
  EXPECT_EQ(r.status, 500);
  // The text contains a bracket followed by a quote, which would end a plain raw string, hence the
  // j delimiter.
  EXPECT_EQ(r.body, R"j({"error":"Not a directory (os error 20)","ok":false})j");
  Json found = post_json("/api/memory/search", R"({"query":"kept"})");
  ASSERT_EQ(found["hits"].size(), 1u);
  EXPECT_EQ(found["hits"][0]["entry"]["content"], "kept in memory");
  SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
  // The row and the audit entry depend on the journal line: when that fails, neither is written,
  // and the entry lives in the running daemon alone.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM memory"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM audit WHERE stream = 'memory_write'"), "0");
}

}  // namespace
}  // namespace korvend::testing
