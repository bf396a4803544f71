/*
 * Brings up a daemon configured for a fake model provider and drives its sessions over HTTP with
 * the daemon's token. Results are read from three places: the HTTP routes, the plan-transition
 * journal and the SQLite store, the last two straight from the daemon's data directory. A typical
 * test posts a message, and run_message then polls the stored events and the journal until both
 * show that the run ended. The polling helpers give up after about ten seconds.
 */
#include "tests/support/session_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/sqlite_file.hpp"
#include "tests/support/sse_client.hpp"

namespace korvend::testing {

using namespace std::chrono_literals;

std::unique_ptr<DaemonProcess> start_daemon_on_fake_provider(const std::string& provider_base_url,
                                                             nlohmann::json agent) {
  // Fills in the default only when the key is absent, so a caller's explicit true or false stands.
  if (!agent.contains("goal_decompose")) agent["goal_decompose"] = false;
  auto daemon = std::make_unique<DaemonProcess>();
  // The daemon object must exist first because its data_dir() says where settings.json goes; the
  // restart then makes it start on those settings.
  restart_on_fake_provider(*daemon, provider_base_url, std::move(agent));
  return daemon;
}

void restart_on_fake_provider(DaemonProcess& daemon, const std::string& provider_base_url,
                              std::optional<nlohmann::json> agent) {
  // The daemon is down while the file is written, so the start below is what picks up the new
  // settings.
  daemon.stop();
  nlohmann::json settings = {{"llm",
                              {{"regular",
                                {{"provider", "openai"},
                                 {"api_style", "openai"},
                                 {"base_url", provider_base_url + "/v1"},
                                 {"model", "m"}}}}}};
  // Without an agent value the new file has no "agent" key at all; nothing is carried over from an
  // earlier settings.json.
  if (agent) settings["agent"] = std::move(*agent);
  write_file(daemon.data_dir() / "settings.json", settings.dump());
  daemon.start();
  EXPECT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
}

HttpResult SessionClient::install_mcp_plugin(const nlohmann::json& server) const {
  std::filesystem::path source = daemon_.home() / "plugin-source";
  std::filesystem::create_directories(source);
  // The braces around server make mcp_servers an array of one entry, not the bare object.
  write_file(source / "plugin.json", nlohmann::json{{"id", "P"},
                                                    {"name", "P"},
                                                    {"version", "1"},
                                                    {"description", ""},
                                                    {"mcp_servers", {server}}}
                                         .dump());
  return call("POST", "/api/plugins/install", nlohmann::json{{"path", source}}.dump());
}

HttpResult SessionClient::call(const std::string& method, const std::string& path,
                               const std::string& body, bool json) const {
  std::vector<std::string> headers = {"Authorization: Bearer " + daemon_.token()};
  // A call without a body, such as a GET, gets no content type even though json defaults to true.
  if (json && !body.empty()) headers.push_back("Content-Type: application/json");
  return http_call(method, daemon_.base_url() + path, headers, body);
}

nlohmann::json SessionClient::get_json(const std::string& path) const {
  HttpResult r = call("GET", path);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of a
  // throw; a wrong status is recorded as a failure but does not stop the test here.
  return nlohmann::json::parse(r.body, nullptr, false);
}

HttpResult SessionClient::post_message(const std::string& session,
                                       const std::string& message) const {
  return call("POST", "/api/sessions/" + session + "/messages",
              nlohmann::json{{"message", message}}.dump());
}

HttpResult SessionClient::register_confirming_search_host(const std::string& risk) const {
  // The execution policy "confirm" is what asks for the confirmation; risk is passed through as
  // given, so a test can vary it on its own.
  nlohmann::json capability = {{"id", "memory.confirm"},
                               {"tool_name", "memory_search"},
                               {"description", "search with a confirmation"},
                               {"schema", nlohmann::json::object()},
                               {"risk", risk},
                               {"surface", {"host"}},
                               {"execution_policy", "confirm"},
                               {"execution_class", "connector_owned"},
                               {"connector_id", "memory"}};
  nlohmann::json registration = {{"host_id", "desk"},
                                 {"device_label", "Desk"},
                                 {"capabilities", nlohmann::json::array()},
                                 {"custom_capabilities", {capability}}};
  return call("POST", "/api/hosts/register", registration.dump());
}

std::vector<std::string> SessionClient::transitions(const std::string& session) const {
  std::vector<std::string> lines;
  std::filesystem::path path = daemon_.data_dir() / "audit" / "plan_transitions.jsonl";
  // No journal file yet simply means no transitions, which lets callers poll from the very start.
  if (!std::filesystem::exists(path)) return lines;
  std::string journal = read_file(path);
  // The match is on raw text, so it relies on the journal writing the key and value without a
  // space between them. The closing quote keeps session "s1" from matching "s10".
  std::string needle = R"("session_id":")" + session + R"(")";
  for (size_t start = 0; start < journal.size();) {
    size_t end = journal.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = journal.substr(start, end - start);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Pages until one comes back short: 1200 items are read at offsets 0, 500 and 1000, the last page
// holding 200. A total of exactly 500 costs one more request, which returns an empty page.
nlohmann::json SessionClient::incomplete_sessions() const {
  constexpr std::size_t kPage = 500;  // the largest page the route gives
  nlohmann::json all = nlohmann::json::array();
  for (std::size_t offset = 0;; offset += kPage) {
    nlohmann::json items =
        get_json("/api/sessions/incomplete?limit=500&offset=" + std::to_string(offset))["items"];
    for (nlohmann::json& item : items) all.push_back(std::move(item));
    // Moving the items out leaves null elements behind but does not change the array's size, so
    // this still compares the page's full length.
    if (items.size() < kPage) return all;
  }
}

nlohmann::json SessionClient::events_after_runs(const std::string& session,
                                                std::size_t runs) const {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    nlohmann::json events = get_json("/api/sessions/" + session + "/events")["events"];
    size_t done = 0;
    // The comparison adds 1 for a match and 0 otherwise; an event without a type counts as 0.
    for (const nlohmann::json& e : events) done += e.value("type", "") == "done";
    size_t completed = 0;
    for (const std::string& line : transitions(session)) {
      completed += line.find(R"("phase":"completed")") != std::string::npos;
    }
    // Events and journal are read separately, so one may show the end of a run before the other;
    // waiting for both lets a caller check either afterwards. More ended runs than asked for also
    // pass.
    if (done >= runs && completed >= runs) return events;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no " << runs << " ended runs for " << session << ": " << events;
      // Returns the last events read even on failure, so the caller still has a value to work
      // with.
      return events;
    }
    std::this_thread::sleep_for(5ms);
  }
}

HttpResult SessionClient::post_when_idle(const std::string& session,
                                         const std::string& message) const {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    HttpResult r = post_message(session, message);
    // Only 409, the answer while the slot is held, is retried. Any other status returns at once,
    // and after the deadline the last 409 itself is returned for the caller to check.
    if (r.status != 409 || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(5ms);
  }
}

void SessionClient::wait_until_idle(const std::string& session) const {
  const std::string url = daemon_.base_url() + "/api/sessions/" + session + "/stream";
  const std::vector<std::string> headers = {"Authorization: Bearer " + daemon_.token()};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    SseCapture stream = sse_read(url, headers, nullptr, 500ms);
    // An ended stream means it replayed stored events and closed by itself; one still open is
    // following a run, so it is opened again.
    if (stream.status == 200 && stream.ended) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "a run still holds the slot of " << session;
      return;
    }
  }
}

void SessionClient::run_message(const std::string& session, const std::string& message) const {
  // The runs that ended earlier are counted before posting. With 2 stored `done` events the wait
  // below is for 3, so an old run cannot pass for the new one.
  size_t runs_before = 0;
  nlohmann::json events = get_json("/api/sessions/" + session + "/events");
  for (const nlohmann::json& e : events["events"]) runs_before += e.value("type", "") == "done";
  HttpResult r = post_when_idle(session, message);
  // A refused message returns from this method here, so the test does not also wait for a run that
  // never began.
  ASSERT_EQ(r.status, 202) << r.body;
  events_after_runs(session, runs_before + 1);
}

std::string SessionClient::scalar(const std::string& sql) const {
  // Each query opens its own connection and closes it on return, so none stays open on the
  // daemon's database between calls.
  SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
  return db.scalar(sql);
}

std::vector<std::vector<std::optional<std::string>>> SessionClient::rows(
    const std::string& sql) const {
  SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
  return db.rows(sql);
}

void SessionClient::exec(const std::string& sql) const {
  SqliteFile db(daemon_.data_dir() / "korvend.sqlite");
  db.exec(sql);
}

}  // namespace korvend::testing
