// The sandbox program run directly: files and network under bubblewrap and
// under Landlock (each skipped, with the reason, where the machine does not
// offer it), its refusals, and the mounts it asks bubblewrap for.
#include "mcp/src/sandbox/sandbox_exec.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "mcp/src/sandbox/confine.hpp"
#include "mcp/src/sandbox_profile.hpp"
#include "mcp/src/stdio_transport.hpp"
#include "tests/support/confinement.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_child.hpp"

namespace korvend::mcp::sandbox {
namespace {

using korvend::testing::confinement_unavailable;
using korvend::testing::TempDir;
using korvend::testing::TestChild;

// What one run left behind: its exit status and the full text of both output streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the sandbox program as a child with the profile as one argument. A child that has not ended
// within 30 seconds fails the expectation and yields status -1, which the callers' comparison with
// 0 counts as a failed run.
Outcome run_sandboxed(const std::string& profile, std::vector<std::string> command,
                      std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {sandbox_exec_program(), "-p", profile};
  argv.insert(argv.end(), command.begin(), command.end());
  TestChild child(TestChild::Options{.argv = argv, .env = std::move(env), .cwd = {}});
  std::optional<int> status = child.wait_exit(std::chrono::seconds(30));
  EXPECT_TRUE(status) << "the sandbox program did not end";
  return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
}

// A loopback TCP port that accepts connections while the object lives.
class Listener {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads back
  // which. The kernel completes connections into the listen queue by itself, so a client can
  // connect although accept is never called.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The parameter is a method's name, passed on in kMethodsVariable so that only this confinement is
// tried and the other cannot stand in for it.
class SandboxExecTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SandboxExecTest, FilesOnlyWhereTheProfileAllows) {
  if (auto why = confinement_unavailable(GetParam(), false)) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string a = (dir / "a").string();
  const std::string b = (dir / "b").string();
  const std::string c = (dir / "c").string();
  for (const std::string& d : {a, b, c}) std::filesystem::create_directory(d);
  {
    std::ofstream(b + "/readable") << "from b\n";
    std::ofstream(c + "/secret") << "from c\n";
  }
  // Folder b is readable and a is writable, while c appears in neither list and must stay closed.
  std::string profile = sandbox_profile("sh", McpStdioSandbox{false, {b}, {a}, {}});
  struct Case {
    std::string script;
    bool allowed;
  };
  // The first script also reads what it wrote, as a write path has to be readable too. The last
  // one writes to /dev/null, which the profile lists just for reading: the confinement has to
  // provide the usual devices itself.
  const Case cases[] = {
      {"echo written > " + a + "/new && cat " + a + "/new", true},
      {"cat " + b + "/readable", true},
      {"echo written > " + b + "/new", false},
      {"cat " + c + "/secret", false},
      {"cat /etc/hostname", false},
      {"echo discarded > /dev/null", true},
  };
  for (const Case& t : cases) {
    // The script's status comes through as the sandbox program's own, since exec replaces the
    // process or bubblewrap passes it on.
    Outcome outcome =
        run_sandboxed(profile, {"sh", "-c", t.script}, {{kMethodsVariable, GetParam()}});
    EXPECT_EQ(outcome.status == 0, t.allowed) << t.script << "\n" << outcome.err;
  }
  // Checked from outside the sandbox: the permitted write reached the real folder and not a
  // private copy, and the denied one left no file behind.
  EXPECT_EQ(korvend::testing::read_file(a + "/new"), "written\n");
  EXPECT_FALSE(std::filesystem::exists(b + "/new"));
}

TEST_P(SandboxExecTest, TheNetworkOnlyWithItsRule) {
  if (auto why = confinement_unavailable(GetParam(), true)) GTEST_SKIP() << *why;
  Listener listener;
  // Opening /dev/tcp/HOST/PORT is a feature of bash itself, which connects without another
  // program; that is why this test runs bash and not sh.
  std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && echo connected";
  // The run with the rule is also the control: it shows that the listener can be reached, so the
  // failure without the rule comes from the confinement.
  for (bool network : {false, true}) {
    std::string profile = sandbox_profile("bash", McpStdioSandbox{network, {}, {}, {}});
    Outcome outcome =
        run_sandboxed(profile, {"bash", "-c", connect}, {{kMethodsVariable, GetParam()}});
    EXPECT_EQ(outcome.status == 0, network) << outcome.err;
    EXPECT_EQ(outcome.out == "connected\n", network) << outcome.out;
  }
}

// The method also serves as the suffix of the test's name, which googletest limits to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Confinements, SandboxExecTest, ::testing::Values("bubblewrap", "landlock"),
                         [](const auto& info) { return info.param; });

// The marker's folder is writable under the profile, so a command that did run could create the
// file. Its absence therefore shows that the command did not start.
TEST(SandboxExecRefusalTest, OneLineAndNoRunWhenNothingConfines) {
  TempDir dir;
  // A bubblewrap that cannot confine anything here.
  std::filesystem::path fake = dir / "bwrap";
  { std::ofstream(fake) << "#!/bin/sh\nexit 1\n"; }
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::string marker = (dir / "ran").string();
  const std::string profile =
      sandbox_profile("sh", McpStdioSandbox{false, {}, {dir.path().string()}, {}});
  struct Case {
    std::vector<std::string> args;  // after the program's name
    std::map<std::string, std::string> env;
    std::string line;
  };
  // The second case puts the fake's folder first on PATH, so it is found before any installed
  // bwrap. The last case has four arguments counting the program's name, enough to pass the count
  // check, and is refused because the first one is not "-p".
  const Case cases[] = {
      {{"-p", profile, "sh", "-c", "touch " + marker},
       {{kMethodsVariable, ""}},
       "korvend-sandbox: refusing to run `sh` unconfined: KORVEND_SANDBOX_METHODS allows no "
       "confinement\n"},
      {{"-p", profile, "sh", "-c", "touch " + marker},
       {{kMethodsVariable, "bubblewrap"}, {"PATH", dir.path().string() + ":/usr/bin:/bin"}},
       "korvend-sandbox: refusing to run `sh` unconfined: bubblewrap: " + fake.string() +
           " cannot confine here (exit status 1)\n"},
      {{"-p", profile, "sh", "-c", "touch " + marker},
       {{kMethodsVariable, "firejail"}},
       "korvend-sandbox: unknown confinement `firejail` in KORVEND_SANDBOX_METHODS\n"},
      {{"-p", "(version 1)\n(allow default)\n", "sh", "-c", "touch " + marker},
       {},
       "korvend-sandbox: sandbox profile: unsupported rule (allow default)\n"},
      {{"sh", "-c", "touch " + marker},
       {},
       "korvend-sandbox: usage: korvend-sandbox -p PROFILE COMMAND [ARG...]\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {sandbox_exec_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TestChild child(TestChild::Options{.argv = argv, .env = c.env, .cwd = {}});
    std::optional<int> status = child.wait_exit(std::chrono::seconds(30));
    // Stops the test here when the child did not end, as the next line reads the optional's value.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, kRefusedStatus) << c.line;
    EXPECT_EQ(child.stderr_text(), c.line);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.line;
  }
}

TEST(BwrapArgumentsTest, MountsParentsFirstAndKeepsWritableFoldersWritable) {
  SandboxRules rules;
  // The inner folder is listed twice and lies inside a writable one, /dev/null lies below the
  // private /dev, and the relative path must be resolved against /work.
  rules.read = {{"/srv/data/inner", true},
                {"/", true},
                {"/dev/null", false},
                {"relative", true},
                {"/srv/data/inner", true}};
  rules.write = {{"/srv/data", true}, {"/srv/log.txt", false}};
  std::vector<std::string> args = bwrap_arguments(rules, {"node", "server.js"}, "/work");
  // Just the start and the end of the list are compared. Mounts are ordered by depth, as a parent
  // mounted later would hide what was already mounted below it.
  std::vector<std::string> expected = {
      "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
      // depth 0, then 1, 2 ...
      "--ro-bind-try", "/", "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind-try", "/lib",
      "/lib", "--ro-bind-try", "/lib64", "/lib64", "--ro-bind-try", "/lib32", "/lib32",
      "--ro-bind-try", "/libx32", "/libx32"};
  ASSERT_GE(args.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + expected.size()), expected);
  // Fifteen words: four mounts of three words each, then "--", "node" and "server.js". The three
  // paths of depth 2 come before openssl.cnf at depth 3.
  std::vector<std::string> tail(args.end() - 15, args.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "--ro-bind-try", "/work/relative", "/work/relative", "--bind-try", "/srv/data",
                "/srv/data", "--bind-try", "/srv/log.txt", "/srv/log.txt", "--ro-bind-try",
                "/etc/ssl/openssl.cnf", "/etc/ssl/openssl.cnf", "--", "node", "server.js"}));
  // The read folder inside the writable one, and /dev/null below the
  // private /dev, are not mounted again.
  EXPECT_EQ(std::count(args.begin(), args.end(), "/srv/data/inner"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "/dev/null"), 0);

  // Index 1 is the place right after --unshare-all, from which --share-net exempts the network.
  rules.network = true;
  std::vector<std::string> networked = bwrap_arguments(rules, {"node"}, "/work");
  EXPECT_EQ(networked[1], "--share-net");
}

}  // namespace
}  // namespace korvend::mcp::sandbox
