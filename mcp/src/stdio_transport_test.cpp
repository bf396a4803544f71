// The MCP client over stdio against the scripted stdio server: the exchange
// of an operation, the tools cache, answers matched by string id only, a
// server that exits or talks nonsense, output that ends the session, the
// start failures and their backoff, the sandbox program's arguments and
// environment, and the server gone once its client is dropped.
#include "mcp/src/stdio_transport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

#include "base/src/async/test_support.hpp"
#include "base/src/ids.hpp"
#include "mcp/src/sandbox/sandbox_exec.hpp"
#include "mcp/src/sandbox_profile.hpp"
#include "tests/support/confinement.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace korvend::mcp {
namespace {

using korvend::testing::LogCapture;
using korvend::testing::ScopedEnv;
using korvend::testing::TempDir;
using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr char kStdioName[] = "P / s";
// The scripted stdio server the build makes (tests/support/fake_mcp_stdio).
const std::string& fake_server() {
  static const std::string path =
      korvend::testing::required_test_variable("KORVEND_FAKE_MCP_STDIO_SERVER");
  return path;
}
// The wait of a request that no answer can end: what is checked is the
// outcome. Work that must succeed (a start, a handshake, an answer) keeps
// the default wait, so a slow machine cannot turn it into a time-out.
constexpr milliseconds kShortWait{400};

std::string error_of(const auto& result) {
  return result ? std::string("(success)") : result.error().message();
}

class McpStdioTest : public ::testing::Test {
 protected:
  McpClient client(std::vector<std::string> args, McpLimits limits = {},
                   std::string command = fake_server(),
                   std::optional<McpStdioSandbox> sandbox = std::nullopt) {
    args.insert(args.begin(), {"--log", log_path().string()});
    return mcp_client(kStdioName,
                      McpStdioServer{std::move(command), std::move(args), std::move(sandbox)},
                      limits);
  }
  // A copy of a started client (sharing its server) that waits kShortWait.
  McpClient impatient(McpClient& c) {
    Result<std::optional<Json>> ready = run(mcp_ensure_ready(c));
    if (!ready) ADD_FAILURE() << ready.error().report();
    McpClient copy = c;
    copy.limits.stdio_response = kShortWait;
    return copy;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return async_test::run_with_deadline(runtime_, std::move(task));
  }
  Result<std::vector<McpTool>> list(McpClient& c) { return run(mcp_list_tools(c)); }
  Result<McpToolCallResult> echo(McpClient& c, Json arguments = {{"message", "hi"}}) {
    return run(mcp_call_tool(c, "echo", std::move(arguments)));
  }
  // The methods the server received, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    std::ifstream log(log_path());
    for (std::string line; std::getline(log, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path log_path() const { return dir_ / "methods.log"; }
  // The process id the server wrote with --pid-file (empty before it did).
  std::string pid_in(const std::string& pid_file) const {
    std::ifstream in(pid_file);
    std::string pid;
    std::getline(in, pid);
    return pid;
  }
  McpStdioState& state(McpClient& c) {
    // Only between operations, when nothing else holds the lock.
    auto guard = std::get<McpClient::Stdio>(c.transport).state->try_lock();
    if (!guard) std::abort();
    return **guard;
  }

  TempDir dir_;
  Runtime runtime_;
};

TEST_F(McpStdioTest, AListingAndACallOverStdio) {
  LogCapture logs("korvend_mcp=debug");
  McpClient c = client({"--stderr", "hello from the server"});
  Result<std::optional<Json>> ready = run(mcp_ensure_ready(c));
  ASSERT_TRUE(ready) << ready.error().report();
  ASSERT_TRUE(*ready);
  EXPECT_EQ((**ready)["serverInfo"]["name"], "fake-stdio");
  EXPECT_EQ(state(c).session->protocol_version, "2025-11-25");

  Result<std::vector<McpTool>> tools = list(c);
  ASSERT_TRUE(tools) << tools.error().report();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "echo");
  Result<McpToolCallResult> called = echo(c);
  ASSERT_TRUE(called) << called.error().report();
  EXPECT_EQ(called->result, Json::parse(R"({"content":[{"text":"Echo: hi","type":"text"}]})"));
  EXPECT_FALSE(called->is_error);
  // Arguments that are no object are refused before anything is sent.
  EXPECT_EQ(error_of(echo(c, Json::array())), "MCP tools/call arguments must be an object");
  EXPECT_EQ(error_of(run(mcp_request(c, "no/such/method", std::nullopt))),
            "MCP method `no/such/method` failed for `P / s`: Method not found");
  // The second listing comes from the cache.
  ASSERT_TRUE(list(c));
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "notifications/initialized",
                                                 "tools/list", "tools/call", "no/such/method"}));

  async_test::wait_until([&] { return !logs.lines_with("stderr: hello from the server").empty(); },
                         "the server's standard error is logged");
  std::string line = logs.lines_with("stderr: hello from the server")[0];
  EXPECT_NE(line.find(R"("level":"DEBUG")"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(R"("server":")") + fake_server() + "\""), std::string::npos)
      << line;
}

TEST_F(McpStdioTest, AnAnnouncedChangeKeepsTheListingOutOfTheCache) {
  McpClient c = client({"--on", "tools/list=list-changed"});
  ASSERT_TRUE(list(c));
  EXPECT_FALSE(state(c).tools->cached());
  ASSERT_TRUE(list(c));
  std::vector<std::string> received = methods();
  EXPECT_EQ(std::count(received.begin(), received.end(), "tools/list"), 2);
}

TEST_F(McpStdioTest, ANumericIdNeverMatches) {
  McpClient c = client({"--on", "tools/list=numeric-id"});
  McpClient hurried = impatient(c);
  EXPECT_EQ(error_of(list(hurried)),
            "MCP stdio response timed out for method `tools/list` on `P / s`");
  EXPECT_EQ(state(c).session->pending->size(), 0u);
  // The session goes on.
  EXPECT_TRUE(echo(c));
}

TEST_F(McpStdioTest, AServerThatExitsFailsTheWaitingRequestAndStartsAgain) {
  McpClient c = client({"--on", "tools/list=exit"});
  EXPECT_EQ(error_of(list(c)),
            "MCP method `tools/list` failed for `P / s`: MCP stdio server exited with status 0 "
            "before answering");
  async_test::wait_until([&] { return !state(c).session.has_value(); }, "the session ends");
  Result<McpToolCallResult> called = echo(c);
  ASSERT_TRUE(called) << called.error().report();
  std::vector<std::string> received = methods();
  EXPECT_EQ(std::count(received.begin(), received.end(), "initialize"), 2);
}

TEST_F(McpStdioTest, BlankLinesAndStrayMessagesAreSkipped) {
  LogCapture logs("korvend_mcp=debug");
  McpClient c = client({"--noise"});
  Result<std::vector<McpTool>> tools = list(c);
  ASSERT_TRUE(tools) << tools.error().report();
  EXPECT_TRUE(echo(c));
  EXPECT_FALSE(logs.lines_with("MCP stdio server sent non-JSON line: : ").empty());
  EXPECT_FALSE(logs.lines_with("MCP stdio server sent non-JSON line: not json: ").empty());
  // The server's own requests reuse the ids of the requests being answered,
  // and are still not taken for their answers.
  EXPECT_FALSE(logs.lines_with("MCP stdio ignored a request from the server: ping").empty());
}

// A call's sink gets the progress notifications that carry the call's
// token (the server sends them only because the call sent one), not the
// server's stray one for a token nobody sent; nothing stays registered.
TEST_F(McpStdioTest, ACallReceivesTheProgressOfItsOwnToken) {
  McpClient c = client({"--noise", "--on", "tools/call=progress"});
  std::mutex mutex;
  std::vector<Json> notes;
  Result<McpToolCallResult> called =
      run(mcp_call_tool(c, "echo", {{"message", "hi"}}, [&](const Json& note) {
        std::lock_guard<std::mutex> lock(mutex);
        notes.push_back(note);
      }));
  ASSERT_TRUE(called) << called.error().report();
  EXPECT_EQ(called->result, Json::parse(R"({"content":[{"text":"Echo: hi","type":"text"}]})"));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(notes.size(), 2u) << Json(notes);
  const Json token = notes[0]["params"]["progressToken"];
  EXPECT_TRUE(token.is_string() && is_uuid(token.get<std::string>())) << token;
  for (int step = 1; step <= 2; ++step) {
    EXPECT_EQ(notes[step - 1],
              Json({{"jsonrpc", "2.0"},
                    {"method", "notifications/progress"},
                    {"params", {{"progress", step}, {"total", 2}, {"progressToken", token}}}}));
  }
  EXPECT_EQ(state(c).session->pending->size(), 0u);
  // A call without a sink still sends a token and gets its answer.
  EXPECT_TRUE(echo(c));
}

// The routing by token: only requests that still wait get their progress,
// each its own; a request that took over a token keeps it when the earlier
// one goes.
TEST(McpStdioPendingTest, ProgressGoesToTheWaitingRequestThatSentItsToken) {
  McpStdioPending pending;
  std::vector<std::string> got;  // "<request>:<progress>"
  auto sink = [&got](std::string who) {
    return [&got, who](const Json& note) {
      got.push_back(who + ":" + note["params"]["progress"].dump());
    };
  };
  auto note = [](Json token, int progress) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "notifications/progress"},
                {"params", {{"progress", progress}, {"progressToken", std::move(token)}}}};
  };
  auto a = pending.add("a", McpStdioPending::Progress{"ta", sink("a")});
  auto b = pending.add("b", McpStdioPending::Progress{"tb", sink("b")});
  auto plain = pending.add("plain");
  EXPECT_TRUE(pending.progress(note("tb", 1)));
  EXPECT_TRUE(pending.progress(note("ta", 2)));
  EXPECT_FALSE(pending.progress(note("tc", 3)));
  EXPECT_FALSE(pending.progress(note(nullptr, 4)));
  EXPECT_FALSE(
      pending.progress({{"method", "notifications/progress"}, {"params", {{"progress", 5}}}}));
  ASSERT_TRUE(pending.deliver("a", Json::object()));
  EXPECT_FALSE(pending.progress(note("ta", 6)));
  pending.remove("b");
  EXPECT_FALSE(pending.progress(note("tb", 7)));

  auto e1 = pending.add("e1", McpStdioPending::Progress{"shared", sink("e1")});
  auto e2 = pending.add("e2", McpStdioPending::Progress{"shared", sink("e2")});
  pending.remove("e1");
  EXPECT_TRUE(pending.progress(note("shared", 8)));
  pending.close();
  EXPECT_FALSE(pending.progress(note("shared", 9)));
  EXPECT_EQ(got, (std::vector<std::string>{"b:1", "a:2", "e2:8"}));
}

// A server that ends before it answers the handshake is reported with how
// it ended, at once and every time: whether the request reached it before
// it ended (the handshake holds the state while it waits) or its write
// failed because it had ended. Nothing waits for the 10 s limit. The same
// through the sandbox program, where the machine can confine.
TEST_F(McpStdioTest, AServerThatEndsBeforeAnsweringSaysHow) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> confinement;  // the sandbox program's method
    std::string error;
    int tries;  // the order of the write and the exit varies between tries
  };
  const std::string exited_3 =
      "MCP initialize failed: MCP stdio server exited with status 3 before answering";
  const Case cases[] = {
      {"exits at start", {"--exit-at-start", "3"}, std::nullopt, exited_3, 5},
      {"exits on initialize",
       {"--on", "initialize=exit"},
       std::nullopt,
       "MCP initialize failed: MCP stdio server exited with status 0 before answering",
       2},
      {"closes its output and stays",
       {"--on", "initialize=close-stdout"},
       std::nullopt,
       "MCP initialize failed: MCP stdio server closed stdout",
       1},
      {"exits at start under bubblewrap", {"--exit-at-start", "3"}, "bubblewrap", exited_3, 5},
      {"exits at start under Landlock", {"--exit-at-start", "3"}, "landlock", exited_3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<McpStdioSandbox> sandbox;
    if (c.confinement) {
      if (auto why = korvend::testing::confinement_unavailable(*c.confinement, true)) {
        std::cout << "skipped " << c.name << ": " << *why << "\n";
        continue;
      }
      sandbox = McpStdioSandbox{false, {}, {dir_.path().string()}, {sandbox::kMethodsVariable}};
    }
    ScopedEnv methods(sandbox::kMethodsVariable, c.confinement);
    for (int i = 0; i < c.tries; ++i) {
      McpClient mcp = client(c.args, {}, fake_server(), sandbox);
      EXPECT_EQ(error_of(run(mcp_ensure_ready(mcp))), c.error) << "try " << i;
    }
  }
}

// The endless line meets a small line limit: at the daemon's 64 MiB the
// pipe's throughput, not the limit, would decide whether the request's
// time-out passes first.
TEST_F(McpStdioTest, OutputThatIsNoTextOrNeverEndsALineEndsTheSession) {
  struct Case {
    const char* action;
    size_t line_bytes;
    std::string warning;
  };
  const Case cases[] = {
      {"invalid-utf8", McpLimits{}.stdio_line_bytes,
       "MCP stdio read error: stream did not contain valid UTF-8"},
      {"endless-line", 100000, "MCP stdio read error: a line is longer than 100000 bytes"},
  };
  for (const Case& c : cases) {
    LogCapture logs("korvend_mcp=debug");
    McpLimits limits;
    limits.stdio_line_bytes = c.line_bytes;
    McpClient mcp = client({"--on", std::string("tools/list=") + c.action}, limits);
    EXPECT_EQ(error_of(list(mcp)),
              "MCP method `tools/list` failed for `P / s`: MCP stdio server closed stdout")
        << c.action;
    EXPECT_EQ(logs.lines_with(c.warning).size(), 1u) << c.action;
  }
}

TEST_F(McpStdioTest, AFailedWriteLeavesNoPendingRequest) {
  std::string pid_file = (dir_ / "pid").string();
  McpClient c = client({"--pid-file", pid_file, "--on", "tools/list=close-stdin"});
  McpClient hurried = impatient(c);
  EXPECT_EQ(error_of(list(hurried)),
            "MCP stdio response timed out for method `tools/list` on `P / s`");
  // The next write fails only once the server has closed its input.
  std::string pid = pid_in(pid_file);
  ASSERT_FALSE(pid.empty());
  async_test::wait_until([&] { return !std::filesystem::exists("/proc/" + pid + "/fd/0"); },
                         "the server closes its input");
  EXPECT_EQ(error_of(echo(c)), "Broken pipe (os error 32)");
  EXPECT_EQ(state(c).session->pending->size(), 0u);
}

TEST_F(McpStdioTest, NoServerIsLeftOnceTheClientIsDropped) {
  std::string pid_file = (dir_ / "pid").string();
  {
    McpClient c = client({"--pid-file", pid_file});
    ASSERT_TRUE(list(c));
  }
  std::string pid = pid_in(pid_file);
  ASSERT_FALSE(pid.empty());
  // Killed with the client, and reaped.
  async_test::wait_until([&] { return korvend::testing::process_gone(pid); },
                         "the server is reaped");
}

TEST_F(McpStdioTest, BackoffAfterFailedStarts) {
  struct Case {
    uint32_t failures;
    int64_t seconds;
  };
  const Case cases[] = {{0, 1},  {1, 2},  {2, 4},  {3, 8},
                        {4, 16}, {5, 30}, {6, 30}, {UINT32_MAX, 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(mcp_stdio_backoff(c.failures).count(), c.seconds) << c.failures;
  }
}

TEST_F(McpStdioTest, ACommandThatCannotStartArmsTheBackoff) {
  LogCapture logs("korvend_mcp=debug");
  McpClient c = client({}, {}, "nope-xyz");
  Result<std::vector<McpTool>> first = list(c);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "failed to spawn MCP stdio server `nope-xyz` via `nope-xyz`");
  ASSERT_NE(first.error().cause(), nullptr);
  EXPECT_EQ(first.error().cause()->message(), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(list(c)), "MCP stdio server `nope-xyz` is in respawn backoff");
  // A new client, as every listing makes, tries again at once.
  McpClient again = client({}, {}, "nope-xyz");
  EXPECT_EQ(error_of(list(again)), "failed to spawn MCP stdio server `nope-xyz` via `nope-xyz`");

  // Six failures in a row on one client, each after its wait has passed.
  for (int i = 0; i < 5; ++i) {
    state(c).respawn_not_before = std::chrono::steady_clock::now();
    ASSERT_FALSE(list(c));
  }
  EXPECT_EQ(state(c).spawn_failures, 6u);
  std::vector<std::string> warnings =
      logs.lines_with("MCP stdio respawn failed: failed to spawn MCP stdio server `nope-xyz`");
  ASSERT_EQ(warnings.size(), 7u);  // six of `c`, one of `again`
  std::vector<std::string> waits;
  for (size_t i : {0, 2, 3, 4, 5, 6}) {
    const std::string& line = warnings[i];
    EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("server":"nope-xyz")"), std::string::npos) << line;
    size_t at = line.find(R"("backoff_secs":)");
    waits.push_back(line.substr(at + 15, line.find_first_of(",}", at) - at - 15));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"2", "4", "8", "16", "30", "30"}));
  EXPECT_NE(warnings[6].find(R"("attempts":6)"), std::string::npos) << warnings[6];
}

TEST_F(McpStdioTest, AMissingSandboxProgramFailsTheStart) {
  ScopedEnv exec(kSandboxExecVariable, (dir_ / "no-such-program").string());
  McpClient c = client({}, {}, "node", McpStdioSandbox{});
  EXPECT_EQ(error_of(list(c)),
            "stdio sandbox requested for `node` but /usr/bin/sandbox-exec is not available");
  EXPECT_EQ(state(c).spawn_failures, 1u);
}

TEST_F(McpStdioTest, TheSandboxProgramGetsTheProfileTheCommandAndOnlyTheNamedVariables) {
  std::filesystem::path recorder = dir_ / "record" / "sandbox-exec";
  std::filesystem::create_directory(dir_ / "record");
  std::filesystem::copy_file(
      korvend::testing::source_dir() / "tests/support/record_sandbox_exec.sh", recorder);
  std::filesystem::create_directory(dir_ / "data");
  ScopedEnv exec(kSandboxExecVariable, recorder.string());
  ScopedEnv set("KORVEND_TEST_SET", "value");
  ScopedEnv unset("KORVEND_TEST_UNSET", std::nullopt);
  ScopedEnv not_text("KORVEND_TEST_NOT_TEXT", "\xff\xfe");
  McpStdioSandbox sandbox{false,
                          {(dir_ / "data").string() + "/"},
                          {},
                          {"KORVEND_TEST_SET", "KORVEND_TEST_UNSET", "KORVEND_TEST_NOT_TEXT"}};
  McpClient c = client({"--noise"}, {}, fake_server(), sandbox);
  Result<std::vector<McpTool>> tools = list(c);
  ASSERT_TRUE(tools) << tools.error().report();

  std::vector<std::string> args = korvend::testing::read_nul_fields(dir_ / "record" / "args");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_EQ(args[1], sandbox_profile(fake_server(), sandbox));
  EXPECT_TRUE(args[1].starts_with(
      "(version 1)\n(deny default)\n(allow process*)\n(allow signal (target self))\n"
      "(allow sysctl-read)\n(allow file-read-metadata)\n(allow file-read*"));
  EXPECT_TRUE(args[1].ends_with(" \n(subpath \"" + (dir_ / "data").string() + "\"))\n")) << args[1];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{fake_server(), "--log", log_path().string(), "--noise"}));
  EXPECT_EQ(korvend::testing::read_nul_fields(dir_ / "record" / "environ"),
            (std::vector<std::string>{"KORVEND_TEST_SET=value"}));
}

}  // namespace
}  // namespace korvend::mcp
