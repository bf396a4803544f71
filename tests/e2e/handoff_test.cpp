// Handoffs between agents as a client sees them: the confidence-gated
// transfer (rejected, escalated, or run as the receiver's child session) and
// the strategy handoff forwarded to a plugin connector's gateway, played here
// by a scripted loopback server.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/daemon_process.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::testing {
namespace {

using Json = nlohmann::json;

// Posts handoffs to a daemon started for each test and checks the answer, and for forwarded ones
// also what the gateway received. A transfer is decided by its confidence and needs no plugin,
// while an execute request names a connector that comes from an installed plugin. A test calls
// start first, because post and install work through daemon_, then installs connectors, queues the
// gateway's answer in gateway_ and posts. The recorded requests in gateway_ show whether the
// daemon forwarded anything.
constexpr char kGatewayPath[] = "/api/strategy/handoff/execute";
// The plugin manifest carries this variable's name, not the token; the daemon finds the value in
// its own environment, where start puts it.
constexpr char kTokenVariable[] = "KORVEND_TEST_GATEWAY_TOKEN";

class HandoffTest : public ::testing::Test {
 protected:
  // Extra variables must be passed here, since the process gets its environment at launch. The
  // token variable is set last and overrides a caller's value.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env[kTokenVariable] = "s3cret";
    daemon_ = std::make_unique<DaemonProcess>(DaemonOptions{std::move(env)});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  HttpResult post(const std::string& path, const Json& body) {
    return daemon_->api_call("POST", path, body.dump());
  }

  // Writes a manifest into a directory of its own and has the running daemon install it by path. A
  // server is then addressed as mcp_<plugin>_<server>, so plugin gw with server s becomes
  // mcp_gw_s.
  void install(const std::string& id, Json servers) {
    Json manifest = {{"id", id},
                     {"name", id},
                     {"version", "1"},
                     {"description", ""},
                     {"mcp_servers", std::move(servers)}};
    std::filesystem::path dir = daemon_->home() / ("plugin-" + id);
    std::filesystem::create_directories(dir);
    write_file(dir / "plugin.json", manifest.dump());
    HttpResult installed = post("/api/plugins/install", Json{{"path", dir.string()}});
    ASSERT_EQ(installed.status, 200) << installed.body;
  }
  // Plugin "gw" with HTTP server "s" at the gateway, and plugin "sx" with a
  // stdio server "s".
  void install_connectors() {
    // The URL ends in /mcp/, yet the handoff is expected at kGatewayPath directly under the host:
    // the daemon takes the server's origin and not its path.
    install("gw", Json::array({{{"id", "s"},
                                {"transport", "http"},
                                {"url", gateway_.base_url() + "/mcp/"},
                                {"auth_bearer_env", kTokenVariable}}}));
    install("sx", Json::array({{{"id", "s"}, {"transport", "stdio"}, {"command", "true"}}}));
  }

  // A complete, valid body, so that a test changing one part of it knows what caused the refusal.
  static Json transfer(double confidence, Json filter = {{"kind", "summary"}}) {
    return {{"from_task_id", "planner"},          {"to_agent", "executor"},
            {"typed_input", {{"symbol", "BTC"}}}, {"history_filter", std::move(filter)},
            {"confidence", confidence},           {"reason", "ready to act"}};
  }

  // Declared before daemon_ and therefore destroyed after it, so the gateway outlives the daemon
  // that talks to it.
  FakeProvider gateway_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(HandoffTest, TransferGate) {
  start();
  struct Case {
    double confidence;
    long status;
    std::string route;
    std::string reason;
  };
  // Both bounds are inclusive: 0.7 proceeds and 0.45 escalates. The decision uses the unrounded
  // number while the reason prints two decimals, so 0.6999 reads as 0.70 and is still below 0.70.
  // A value outside 0 to 1 is clamped, which is why -0.2 is reported as 0.00.
  const std::vector<Case> cases = {
      {0.7, 200, "proceed", ""},
      {1.7, 200, "proceed", ""},
      {0.6999, 202, "escalate",
       "confidence 0.70 is below auto-proceed threshold 0.70 \u2014 human review required"},
      {0.45, 202, "escalate",
       "confidence 0.45 is below auto-proceed threshold 0.70 \u2014 human review required"},
      {0.4499, 422, "reject", "confidence 0.45 is below escalation floor 0.45 \u2014 rejected"},
      {-0.2, 422, "reject", "confidence 0.00 is below escalation floor 0.45 \u2014 rejected"},
  };
  for (const Case& c : cases) {
    HttpResult result = post("/api/handoff/transfer", transfer(c.confidence));
    ASSERT_EQ(result.status, c.status) << c.confidence << " " << result.body;
    Json answer = Json::parse(result.body);
    EXPECT_EQ(answer["route"], c.route) << c.confidence;
    if (c.route == "proceed") {
      EXPECT_EQ(answer["ok"], true);
      // Without a model the receiver makes its baseline handoff.
      EXPECT_EQ(answer["result"]["task_id"], "transfer:executor") << answer;
      // The typed input appears in the receiver's summary as indented JSON under the Context
      // heading.
      EXPECT_NE(answer["result"]["summary"].get<std::string>().find(
                    "Context:\n{\n  \"symbol\": \"BTC\"\n}"),
                std::string::npos)
          << answer;
    } else {
      EXPECT_EQ(answer["reason"], c.reason) << c.confidence;
    }
    if (c.route == "escalate") {
      EXPECT_EQ(answer["status"], "pending_approval");
      // The pending answer repeats the whole transfer, so nothing of the request is lost while it
      // waits for approval.
      EXPECT_EQ(answer["transfer"], transfer(c.confidence));
    }
  }

  // Malformed filters are refused by the body reader.
  for (const Json& filter : {Json{{"kind", "tagged"}}, Json{{"kind", "recent"}}, Json::object()}) {
    HttpResult refused = post("/api/handoff/transfer", transfer(0.9, filter));
    EXPECT_EQ(refused.status, 422) << filter;
    // A rejected confidence also answers 422, so the status alone would not show that the body
    // reader refused. With 0.9 the gate would have let the transfer through.
    EXPECT_EQ(refused.body.rfind("Failed to deserialize the JSON body", 0), 0u) << refused.body;
  }
  // 0.5 lies between the two bounds, so the transfer is escalated and its answer shows the filter
  // as the daemon read it.
  HttpResult tagged =
      post("/api/handoff/transfer", transfer(0.5, {{"kind", "tagged"}, {"tags", {"a"}}}));
  ASSERT_EQ(tagged.status, 202) << tagged.body;
  EXPECT_EQ(Json::parse(tagged.body)["transfer"]["history_filter"],
            Json({{"kind", "tagged"}, {"tags", {"a"}}}));
}

// Text fields over their limits are refused before the gate; fields at
// their limits go through.
TEST_F(HandoffTest, OversizedTransferFieldsAreRefused) {
  start();
  // Starts from a confidence that would proceed, so the size of the replaced field is the sole
  // reason for refusal.
  auto with = [](const std::string& key, Json value) {
    Json body = transfer(0.9);
    body[key] = std::move(value);
    return body;
  };
  const std::string id_over(257, 'a');
  // A JSON string of 32767 letters is 32769 bytes with its quotes.
  const Json input_over = std::string(32767, 'i');
  struct Case {
    Json body;
    std::string field, error;
    std::size_t limit;
  } cases[] = {
      {with("from_task_id", id_over), "from_task_id", "from_task_id is longer than 256 bytes", 256},
      {with("to_agent", id_over), "to_agent", "to_agent is longer than 256 bytes", 256},
      {with("typed_input", input_over), "typed_input",
       "typed_input is longer than 32768 bytes as JSON text", 32768},
      {with("reason", std::string(32769, 'r')), "reason", "reason is longer than 32768 bytes",
       32768},
  };
  for (const Case& c : cases) {
    HttpResult refused = post("/api/handoff/transfer", c.body);
    EXPECT_EQ(refused.status, 400) << c.field;
    // The dump lists keys in alphabetical order, which is also the order of the daemon's answer.
    EXPECT_EQ(
        refused.body,
        Json({{"error", c.error}, {"field", c.field}, {"limit", c.limit}, {"ok", false}}).dump());
  }

  Json at_limits = transfer(0.9);
  at_limits["from_task_id"] = std::string(256, 'a');
  at_limits["to_agent"] = std::string(256, 'b');
  // With its two quotes this is 32768 bytes of JSON text, exactly the limit. The reason below is
  // measured without quotes and may have 32768 letters.
  at_limits["typed_input"] = std::string(32766, 'i');
  at_limits["reason"] = std::string(32768, 'r');
  HttpResult proceeded = post("/api/handoff/transfer", at_limits);
  EXPECT_EQ(proceeded.status, 200) << proceeded.body.substr(0, 200);
}

TEST_F(HandoffTest, StrategyHandoffForwardsToTheGateway) {
  start();
  install_connectors();
  // A status other than 200 shows that the gateway's own status is passed on to the client.
  gateway_.enqueue(kGatewayPath, FakeAnswer::json(409, {{"ok", false}}));
  Json body = {{"connector", "  mcp_gw_s  "}, {"plan", {{"x", 1}}}};
  HttpResult conflict = post("/api/handoff/execute", body);
  EXPECT_EQ(conflict.status, 409);
  // The connector name is trimmed and added to the gateway's JSON object.
  EXPECT_EQ(conflict.body, R"({"connector":"mcp_gw_s","ok":false})");
  std::vector<ReceivedRequest> received = gateway_.requests_to(kGatewayPath);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].header("authorization"), "Bearer s3cret");
  // The forwarded body is the client's own, still with the blanks around the connector name;
  // trimming affects the lookup and the answer.
  EXPECT_EQ(received[0].json(), body);

  gateway_.enqueue(kGatewayPath, FakeAnswer::text(200, "fine"));
  HttpResult text = post("/api/handoff/execute", {{"connector_id", "mcp_gw_s"}});
  EXPECT_EQ(text.status, 200);
  // The gateway's 200 is kept although the answer says ok is false, so a client has to read the
  // body as well as the status.
  EXPECT_EQ(text.body,
            R"({"connector":"mcp_gw_s","error":"non-JSON response from gateway","ok":false})");

  // A redirect is the gateway's answer: the token goes nowhere else.
  gateway_.enqueue(kGatewayPath, FakeAnswer::json(307, {{"moved", true}})
                                     .with_header("Location", gateway_.base_url() + "/elsewhere"));
  HttpResult moved = post("/api/handoff/execute", {{"connector_id", "mcp_gw_s"}});
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.body, R"({"connector":"mcp_gw_s","moved":true})");
  // The Location header points back at this same server, so a followed redirect would be recorded
  // here.
  EXPECT_TRUE(gateway_.requests_to("/elsewhere").empty());
}

TEST_F(HandoffTest, StrategyHandoffFailures) {
  start();
  install_connectors();
  const std::string unspecified =
      R"({"error":"handoff connector not specified","hint":"set request connector_id/connector or KORVEND_HANDOFF_CONNECTOR_ID","ok":false})";
  struct Case {
    Json body;
    long status;
    std::string answer;
  };
  // A missing or blank name is the client's error and gives 400; a name that leads to no usable
  // connector gives 502. A connector_id that is present but null does not fall back to connector,
  // even when that one is valid.
  const std::vector<Case> cases = {
      {Json::object(), 400, unspecified},
      {{{"connector_id", "  "}}, 400, unspecified},
      {{{"connector_id", nullptr}, {"connector", "mcp_gw_s"}}, 400, unspecified},
      {{{"connector", "nope"}},
       502,
       R"({"connector":"nope","error":"handoff connector not configured","ok":false})"},
      {{{"connector", "mcp_sx_s"}},
       502,
       R"({"connector":"mcp_sx_s","error":"handoff connector is not HTTP transport","ok":false})"},
  };
  for (const Case& c : cases) {
    HttpResult result = post("/api/handoff/execute", c.body);
    EXPECT_EQ(result.status, c.status) << c.body;
    EXPECT_EQ(result.body, c.answer) << c.body;
  }
  EXPECT_TRUE(gateway_.requests_to(kGatewayPath).empty());
}

TEST_F(HandoffTest, StrategyHandoffTakesTheConnectorFromTheEnvironment) {
  // A closed port: the connector's server is not listening.
  unsigned short closed = 0;
  {
    // Takes a free port and gives it up again at the end of the block.
    FakeProvider gone;
    closed = gone.port();
  }
  // The plugin is installed after the start, so the name from the environment is resolved when a
  // request arrives. The blanks around it are trimmed.
  start({{"KORVEND_HANDOFF_CONNECTOR_ID", " mcp_down_s "}});
  install("down", Json::array({{{"id", "s"},
                                {"transport", "http"},
                                {"url", "http://127.0.0.1:" + std::to_string(closed) + "/mcp"}}}));
  // The body names no connector, which is what lets the environment's choice apply.
  HttpResult result = post("/api/handoff/execute", {{"any", 1}});
  EXPECT_EQ(result.status, 502);
  Json answer = Json::parse(result.body);
  EXPECT_EQ(answer["connector"], "mcp_down_s");
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("gateway unreachable: "))
      << result.body;
}

}  // namespace
}  // namespace korvend::testing
