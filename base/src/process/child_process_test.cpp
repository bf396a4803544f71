// ChildProcess on small shell scripts: exit codes and signals, the streams
// and their line reading, the environment, what the child inherits, the
// timed wait, kills of the whole group, and dropping a running child.
#include "base/src/process/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/src/async/test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::process {
namespace {

namespace asio = boost::asio;

ChildProcess::Options shell(std::string script) {
  ChildProcess::Options options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// True when the process is gone or has only its exit status left.
bool ended(pid_t pid) {
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the last ")" is the one that ends it. In "42 (a b) Z 1" it is at index 7 and the state letter
  // at 9.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Joins the blocking test bodies to the coroutines of ChildProcess: run() drives one awaitable to
// its result on the fixture's runtime. Children are locals of the test bodies, so they are
// destroyed before runtime_, whose executor their pipes use.
class ChildProcessTest : public ::testing::Test {
 protected:
  ChildProcess start(ChildProcess::Options options) {
    Result<ChildProcess> child = ChildProcess::start(runtime_.executor(), std::move(options));
    if (!child) ADD_FAILURE() << child.error().report();
    return std::move(*child);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return async_test::run_with_deadline(runtime_, std::move(task));
  }
  ExitStatus wait(ChildProcess& child) {
    Result<ExitStatus> status = run(child.wait());
    EXPECT_TRUE(status) << status.error().report();
    return status.value_or(ExitStatus{});
  }
  // Call it before wait(): a child that writes more than a pipe holds blocks until someone reads.
  // It takes the stdout stream, so it works once per child, and the read ends only when no process
  // holds the writing end any more.
  std::string all_output(ChildProcess& child) {
    std::unique_ptr<ChildOutput> out = child.take_stdout();
    Result<std::string> text = run(out->read_all(1 << 20));
    EXPECT_TRUE(text) << text.error().report();
    return text.value_or("");
  }

  Runtime runtime_;
};

TEST_F(ChildProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* text;
  };
  // `$$` is the shell's own process id, so the last two scripts end the shell by a signal and
  // leave no exit code.
  const Case cases[] = {
      {"true", {0, std::nullopt}, "exit status: 0"},
      {"exit 3", {3, std::nullopt}, "exit status: 3"},
      {"kill -TERM $$", {std::nullopt, 15}, "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", {std::nullopt, 9}, "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    ChildProcess child = start(shell(c.script));
    ExitStatus status = wait(child);
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_EQ(status.text(), c.text);
    EXPECT_EQ(status.success(), std::string(c.script) == "true");
    // A second wait gives the same status.
    EXPECT_EQ(wait(child), status);
  }
}

TEST_F(ChildProcessTest, AProgramThatCannotStartFailsWithTheSystemsText) {
  testing::TempDir dir;
  // The temporary stream creates the file and closes it at the end of the statement. A file made
  // this way gets no execute permission, which gives EACCES (13) instead of ENOENT (2).
  std::ofstream(dir / "not-executable") << "echo never\n";
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"korvend-no-such-program", "No such file or directory (os error 2)"},
      {"/no/such/dir/program", "No such file or directory (os error 2)"},
      {(dir / "not-executable").string(), "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    ChildProcess::Options options;
    options.program = c.program;
    Result<ChildProcess> child = ChildProcess::start(runtime_.executor(), options);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message(), c.error) << c.program;
  }
}

TEST_F(ChildProcessTest, OnlyTheStandardStreamsAreInherited) {
  // Descriptors the child must not see: one without close-on-exec below the
  // launcher's own pipe and one far above it, as a daemon's socket or
  // database may be.
  int low = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor from 200 up and leaves close-on-exec off, so `high`
  // would survive an exec unless the child closes it.
  int high = ::fcntl(low, F_DUPFD, 200);
  ASSERT_GE(low, 3);
  ASSERT_GE(high, 200);
  // `exec` puts ls in the shell's place, so /proc/self/fd shows the descriptors of the started
  // process itself.
  ChildProcess child = start(shell("exec ls -l /proc/self/fd"));
  std::string listing = all_output(child);
  EXPECT_TRUE(wait(child).success());
  ::close(low);
  ::close(high);

  std::set<std::string> seen;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // ls holds the folder it lists open.
    if (line.find("/fd", arrow) != std::string::npos) continue;
    size_t name_end = arrow;
    // `name_end` is the space before "->", so the search starts one earlier, at the last character
    // of the name. In "... 00:00 1 -> pipe:[7]" it finds the space before the "1", and the name is
    // "1".
    size_t name_start = line.rfind(' ', name_end - 1) + 1;
    seen.insert(line.substr(name_start, name_end - name_start));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"})) << listing;
}

TEST_F(ChildProcessTest, LinesComeOutWithoutTheirEndsAndLongLinesFail) {
  // `%.0s` prints nothing of its argument, so printf writes one "x" per number from seq: 40 on the
  // first stderr line and 41 on the second, either side of the limit used below.
  ChildProcess::Options options = shell(
      "printf 'one\\r\\ntwo\\n\\nthree'; printf 'x%.0s' $(seq 1 40) >&2; echo >&2; "
      "printf 'x%.0s' $(seq 1 41) >&2");
  options.read_buffer_bytes = 3;  // lines cross many reads
  ChildProcess child = start(std::move(options));
  std::unique_ptr<ChildOutput> out = child.take_stdout();
  std::unique_ptr<ChildOutput> err = child.take_stderr();
  std::vector<std::optional<std::string>> lines;
  // Five reads: four lines, the last without a "\n", then the empty optional for the end of the
  // stream. The blank line comes out as "", which is distinct from that end.
  for (int i = 0; i < 5; ++i) {
    Result<std::optional<std::string>> line = run(out->read_line(40));
    ASSERT_TRUE(line) << line.error().report();
    lines.push_back(*line);
  }
  EXPECT_EQ(lines,
            (std::vector<std::optional<std::string>>{"one", "two", "", "three", std::nullopt}));

  Result<std::optional<std::string>> at_cap = run(err->read_line(40));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(*at_cap, std::string(40, 'x'));
  // The last line never ends, and is longer than the cap.
  Result<std::optional<std::string>> too_long = run(err->read_line(40));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "a line is longer than 40 bytes");
  EXPECT_TRUE(wait(child).success());
}

TEST_F(ChildProcessTest, WritesReachTheChildAndClosingEndsItsInput) {
  ChildProcess child = start(shell("cat"));
  std::unique_ptr<ChildInput> in = child.take_stdin();
  std::unique_ptr<ChildOutput> out = child.take_stdout();
  EXPECT_EQ(child.take_stdin(), nullptr);
  // cat answers while its input is still open, so the line must be delivered on its "\n" and not
  // at the end of the stream.
  ASSERT_TRUE(run(in->write("hello\n")));
  Result<std::optional<std::string>> line = run(out->read_line(100));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "hello");
  // cat exits only at the end of its input; without this the wait below would not finish.
  in->close();
  EXPECT_TRUE(wait(child).success());
  // The child is gone: writing fails with the system's text.
  ChildProcess gone = start(shell("exit 0"));
  std::unique_ptr<ChildInput> gone_in = gone.take_stdin();
  // The child must have ended first: while it still holds the reading end, a short write fits in
  // the pipe and succeeds.
  wait(gone);
  Status written = run(gone_in->write("x\n"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

TEST_F(ChildProcessTest, EnvironmentAndWorkingDirectory) {
  testing::TempDir dir;
  ChildProcess::Options options;
  options.program = "/usr/bin/env";
  options.inherit_environment = false;
  options.environment = {{"B", "2"}, {"A", "1"}, {"B", "3"}};
  ChildProcess empty = start(options);
  EXPECT_EQ(all_output(empty), "A=1\nB=3\n");
  wait(empty);

  ChildProcess::Options inherited = shell("echo \"$KORVEND_CHILD_TEST:$HOME\"; pwd");
  inherited.environment = {{"KORVEND_CHILD_TEST", "yes"}};
  inherited.working_directory = dir.path();
  ChildProcess child = start(inherited);
  // getenv gives null when HOME is unset, where the shell expands $HOME to nothing, so both sides
  // are then empty.
  const char* home = std::getenv("HOME");
  EXPECT_EQ(all_output(child),
            "yes:" + std::string(home != nullptr ? home : "") + "\n" + dir.path().string() + "\n");
  wait(child);
}

TEST_F(ChildProcessTest, TimedWaitAndKillOfTheWholeGroup) {
  // The child leaves a helper behind in its group and keeps running.
  ChildProcess child = start(shell("sleep 60 & echo $!; exec sleep 60"));
  std::unique_ptr<ChildOutput> out = child.take_stdout();
  // Read just one line: the helper inherited stdout and keeps it open for 60 seconds, so reading
  // to the end would wait for it.
  Result<std::optional<std::string>> helper_line = run(out->read_line(100));
  ASSERT_TRUE(helper_line && *helper_line);
  pid_t helper = std::stoi(**helper_line);

  std::optional<Result<ExitStatus>> early = run(child.wait_for(std::chrono::milliseconds(50)));
  EXPECT_FALSE(early);
  EXPECT_FALSE(ended(child.pid()));

  ChildKiller killer = child.killer();
  killer.kill();
  std::optional<Result<ExitStatus>> late = run(child.wait_for(std::chrono::seconds(20)));
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, (ExitStatus{std::nullopt, 9}));
  // The helper is not a direct child of this process, so wait() says nothing about it and its end
  // has to be polled. ended() also accepts a zombie, since reaping the helper is up to another
  // process.
  async_test::wait_until([&] { return ended(helper); }, "the helper of a killed child ends");
  // After the reap a kill does nothing.
  killer.kill();
}

TEST_F(ChildProcessTest, WhatALeaderLeftInItsGroupEndsWithIt) {
  // The shell exits at once with code 0 while its background sleep stays in the group. Killing
  // that group does not change the status, because the leader has already exited.
  ChildProcess child = start(shell("sleep 60 & echo $!"));
  std::unique_ptr<ChildOutput> out = child.take_stdout();
  Result<std::optional<std::string>> helper_line = run(out->read_line(100));
  ASSERT_TRUE(helper_line && *helper_line);
  pid_t helper = std::stoi(**helper_line);
  EXPECT_TRUE(wait(child).success());
  async_test::wait_until([&] { return ended(helper); }, "the helper of an exited child ends");
}

TEST_F(ChildProcessTest, DroppingARunningChildKillsAndReapsIt) {
  // Kept outside the block because the object is gone when the id is checked. The destructor
  // blocks until the reap, so no polling is needed, and a missing stat file is a stricter test
  // than ended().
  pid_t pid = -1;
  {
    ChildProcess child = start(shell("exec sleep 60"));
    pid = child.pid();
    EXPECT_FALSE(ended(pid));
  }
  // Reaped, not left as a zombie.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat"));
}

}  // namespace
}  // namespace korvend::process
