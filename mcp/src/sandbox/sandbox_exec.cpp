/*
 * Parses the profile argument into rules, then tries the enabled confinements in order: bubblewrap
 * after a probe run, then Landlock on this very process. A successful exec replaces the process,
 * so the code after an exec call runs only when that call failed. A method that cannot confine
 * leaves a reason, and the reasons together form the refusal line.
 */
#include "mcp/src/sandbox/sandbox_exec.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/src/process/child_process.hpp"
#include "base/src/text.hpp"
#include "mcp/src/sandbox/confine.hpp"
#include "mcp/src/sandbox_profile.hpp"

extern char** environ;

namespace korvend::mcp::sandbox {

namespace {

// Differs from kRefusedStatus, so a caller can tell a command that could not start from a refusal
// to confine it.
constexpr int kCannotRunStatus = 127;

// Hands the status back so that callers can report and leave in one statement.
int say(int status, const std::string& line) {
  std::string text = "korvend-sandbox: " + line + "\n";
  // One write, so the line reaches the reader whole.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return status;
}

// The pointers lead into the strings of `args`, which must outlive the result and stay unchanged
// while it is used. The closing null marks the end for exec and posix_spawn.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs bubblewrap once with the namespace options of the real run and a
// command that does nothing, its streams on /dev/null (standard output is
// the server's channel). Empty when it worked, else why not.
std::string probe_bwrap(const std::string& bwrap, bool network) {
  std::vector<std::string> args = {bwrap};
  for (std::string& arg : bwrap_namespace_arguments(network)) args.push_back(std::move(arg));
  // The whole root is bound read-only so that `true` and its libraries are found; the run then
  // tests the namespaces, not the profile's paths.
  for (const char* arg : {"--ro-bind", "/", "/", "--", "true"}) args.emplace_back(arg);
  std::vector<char*> argv = argv_of(args);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence the message made from
  // `spawned`.
  int spawned = ::posix_spawn(&pid, bwrap.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "cannot start " + bwrap + ": " + os_error_text(spawned);
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means waiting again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "cannot wait for " + bwrap + ": " + os_error_text(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return bwrap + " cannot confine here (" +
         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         ")";
}

}  // namespace

int sandbox_exec_main(int argc, char** argv) {
  // The smallest valid call has four arguments, as in `korvend-sandbox -p PROFILE sh`, so
  // command[0] exists below.
  if (argc < 4 || std::string(argv[1]) != "-p") {
    return say(kRefusedStatus, "usage: korvend-sandbox -p PROFILE COMMAND [ARG...]");
  }
  Result<SandboxRules> rules = parse_sandbox_profile(argv[2]);
  if (!rules) return say(kRefusedStatus, rules.error().message());
  std::vector<std::string> command(argv + 3, argv + argc);

  bool try_bwrap = true;
  bool try_landlock = true;
  if (const char* methods = std::getenv(kMethodsVariable); methods != nullptr) {
    // Once the variable is set, both methods start switched off and only the names listed switch
    // them on again.
    try_bwrap = try_landlock = false;
    for (const std::string& name : text::comma_items(methods)) {
      if (name == "bubblewrap") {
        try_bwrap = true;
      } else if (name == "landlock") {
        try_landlock = true;
      } else {
        return say(kRefusedStatus, "unknown confinement `" + name + "` in " + kMethodsVariable);
      }
    }
  }

  std::vector<std::string> reasons;
  if (try_bwrap) {
    Result<std::string> bwrap = process::find_program("bwrap");
    // The probe comes before execv because a bubblewrap that failed after replacing this process
    // would leave nobody to fall back to Landlock.
    std::string why =
        bwrap ? probe_bwrap(*bwrap, rules->network) : "bwrap is not on the search path";
    if (why.empty()) {
      std::error_code ignored;
      std::filesystem::path cwd = std::filesystem::current_path(ignored);
      std::vector<std::string> args = {*bwrap};
      for (std::string& arg : bwrap_arguments(*rules, command, cwd)) args.push_back(std::move(arg));
      std::vector<char*> bwrap_argv = argv_of(args);
      ::execv(bwrap->c_str(), bwrap_argv.data());
      why = "cannot run " + *bwrap + ": " + os_error_text(errno);
    }
    reasons.push_back("bubblewrap: " + why);
  }
  if (try_landlock) {
    // Tried last because its effect cannot be undone. execvp then searches under the rules already
    // in force, so the command itself must lie below a readable path.
    Status confined = confine_with_landlock(*rules);
    if (confined) {
      std::vector<char*> command_argv = argv_of(command);
      ::execvp(command_argv[0], command_argv.data());
      return say(kCannotRunStatus, "cannot run `" + command[0] + "`: " + os_error_text(errno));
    }
    reasons.push_back("Landlock: " + confined.error().message());
  }
  std::string line = "refusing to run `" + command[0] + "` unconfined: ";
  // No reasons means that neither method was tried.
  if (reasons.empty()) {
    line += std::string(kMethodsVariable) + " allows no confinement";
  } else {
    for (size_t i = 0; i < reasons.size(); ++i) line += (i > 0 ? "; " : "") + reasons[i];
  }
  return say(kRefusedStatus, line);
}

}  // namespace korvend::mcp::sandbox
