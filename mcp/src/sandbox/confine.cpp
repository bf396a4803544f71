/*
 * Turns one set of path and network rules into either of two confinements. For bubblewrap it only
 * builds an argument list: the rules become mounts, redundant ones are dropped, and the rest are
 * ordered from the root downwards before the command is appended. For Landlock it acts on the
 * caller itself: it asks the kernel for its ABI, creates a ruleset with rights that ABI knows,
 * adds the allowed paths and then applies the restriction. That last step cannot be undone, so
 * anything that needs wider access has to happen before it.
 */
#include "mcp/src/sandbox/confine.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace korvend::mcp::sandbox {

namespace {

// ---- bubblewrap

struct Mount {
  enum class Kind { kRead, kWrite, kDev, kProc };
  std::string path;
  Kind kind;
  bool subpath;
};

// Gives 0 for `/`, 1 for `/usr` and 2 for `/usr/lib`; without the correction the root would rank
// level with `/usr`. Expects a path without a slash at its end, as `absolute` returns it.
size_t depth(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/')) - (path == "/" ? 1 : 0);
}

// The added slash keeps neighbours apart: `/a` covers `/a/b` but not `/ab`.
bool at_or_below(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  return path.starts_with(prefix);
}

std::string absolute(const std::string& path, const std::filesystem::path& cwd) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = cwd / p;
  // Works on the text alone, without following symbolic links: `x/../y/` under `/w` becomes `/w/y`
  // once the last slash is cut.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// ---- Landlock: the kernel's interface, defined here because Debian 12's
// headers stop at ABI 2.

constexpr uint64_t kFsExecute = 1ULL << 0;
constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsReadFile = 1ULL << 2;
constexpr uint64_t kFsReadDir = 1ULL << 3;
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
constexpr uint64_t kFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
constexpr uint64_t kReadRights = kFsExecute | kFsReadFile | kFsReadDir;
constexpr uint64_t kNetBindTcp = 1ULL << 0;  // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Packed because the kernel's struct is 12 bytes long; ordinary alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// The kernel refuses a ruleset with a right it does not know, so each one is added from the ABI
// that brought it. ABI 4 brought network rights only and has no line here.
uint64_t handled_fs_rights(int abi) {
  uint64_t rights = kFsAbi1;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

// Allows `rights` below `path` (only the rights a file can have when it is
// not a folder). A path that cannot be opened is left out.
Status allow_path(int ruleset, const std::string& path, uint64_t rights, uint64_t handled) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  // The kernel refuses a rule that gives a plain file folder rights such as listing.
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
  // A right the ruleset does not handle is refused as well, so the mask drops, for example, the
  // device ioctl right before ABI 5.
  PathBeneathAttr attr{rights & handled, fd};
  long added = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0);
  int saved = errno;
  ::close(fd);
  if (added != 0) return failf("Landlock refused the rule for {}: {}", path, os_error_text(saved));
  return {};
}

}  // namespace

std::vector<std::string> bwrap_namespace_arguments(bool network) {
  std::vector<std::string> args = {"--unshare-all"};
  // Has to follow `--unshare-all`, part of which it takes back.
  if (network) args.push_back("--share-net");
  for (const char* arg : {"--die-with-parent", "--new-session", "--cap-drop", "ALL"}) {
    args.emplace_back(arg);
  }
  return args;
}

std::vector<std::string> bwrap_arguments(const SandboxRules& rules,
                                         const std::vector<std::string>& command,
                                         const std::filesystem::path& cwd) {
  std::vector<Mount> mounts = {{"/dev", Mount::Kind::kDev, true},
                               {"/proc", Mount::Kind::kProc, true}};
  for (const char* path : kStartPaths) mounts.push_back({path, Mount::Kind::kRead, true});
  for (const SandboxPathRule& rule : rules.read) {
    mounts.push_back({absolute(rule.path, cwd), Mount::Kind::kRead, rule.subpath});
  }
  for (const SandboxPathRule& rule : rules.write) {
    mounts.push_back({absolute(rule.path, cwd), Mount::Kind::kWrite, rule.subpath});
  }

  // The private /dev and /proc hold what lies below them; a path inside a
  // writable folder stays writable; each path once.
  std::vector<Mount> kept;
  for (const Mount& m : mounts) {
    bool special = m.kind == Mount::Kind::kDev || m.kind == Mount::Kind::kProc;
    if (!special && (at_or_below(m.path, "/dev") || at_or_below(m.path, "/proc"))) continue;
    // A read-only mount inside a writable folder would come later in the order, being deeper, and
    // make that part read-only: with write `/w` and read `/w/x`, the second is dropped. The search
    // runs over `mounts`, not `kept`, because write rules stand last in the list.
    bool covered = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& w) {
      return w.kind == Mount::Kind::kWrite && m.kind == Mount::Kind::kRead &&
             (w.subpath ? at_or_below(m.path, w.path) : m.path == w.path);
    });
    bool repeated = std::any_of(kept.begin(), kept.end(), [&](const Mount& k) {
      return k.path == m.path && k.kind == m.kind;
    });
    if (!covered && !repeated) kept.push_back(m);
  }
  // A mount hides what was mounted below its place before it.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Mount& a, const Mount& b) { return depth(a.path) < depth(b.path); });

  std::vector<std::string> args = bwrap_namespace_arguments(rules.network);
  for (const Mount& m : kept) {
    switch (m.kind) {
      case Mount::Kind::kDev:
        args.insert(args.end(), {"--dev", "/dev"});
        break;
      case Mount::Kind::kProc:
        args.insert(args.end(), {"--proc", "/proc"});
        break;
      case Mount::Kind::kRead:
        // The `-try` forms pass over a source that does not exist, so a listed path absent on this
        // system does not stop the start.
        args.insert(args.end(), {"--ro-bind-try", m.path, m.path});
        break;
      case Mount::Kind::kWrite:
        args.insert(args.end(), {"--bind-try", m.path, m.path});
        break;
    }
  }
  // Ends bubblewrap's own options, so arguments with dashes in the command stay the command's.
  args.emplace_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

int landlock_abi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  // A kernel without Landlock, or with it switched off, answers with an error, which becomes 0
  // here.
  return abi < 0 ? 0 : static_cast<int>(abi);
}

Status confine_with_landlock(const SandboxRules& rules) {
  int abi = landlock_abi();
  if (abi < 1) return fail("Landlock is not available on this kernel");
  // Fails instead of running with the network open, since the TCP rights exist only from ABI 4 on.
  if (!rules.network && abi < 4) {
    return failf("Landlock ABI {} cannot shut out the network (ABI 4 is needed)", abi);
  }
  RulesetAttr attr{handled_fs_rights(abi), 0, 0};
  // The size tells the kernel how much of the struct to read: 8 bytes below ABI 4, 16 from ABI 4
  // and 24 from ABI 6.
  size_t attr_size = sizeof(uint64_t);
  if (abi >= 4) {
    // No rule below grants these rights, so handling them refuses TCP bind and connect on all
    // ports; 0 leaves TCP alone.
    attr.handled_access_net = rules.network ? 0 : (kNetBindTcp | kNetConnectTcp);
    attr_size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeSignal | (rules.network ? 0 : kScopeAbstractUnixSocket);
    attr_size = sizeof(RulesetAttr);
  }
  int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (ruleset < 0) return failf("Landlock ruleset: {}", os_error_text(errno));

  const uint64_t handled = attr.handled_access_fs;
  // May name rights this ABI lacks, because `allow_path` masks them out.
  const uint64_t devices = kFsReadFile | kFsWriteFile | kFsTruncate | kFsIoctlDev;
  struct Allowed {
    std::string path;
    uint64_t rights;
  };
  std::vector<Allowed> allowed;
  for (const char* path : kStartPaths) allowed.push_back({path, kReadRights});
  // This process's own /proc folder is the program's after exec.
  allowed.push_back({"/proc/" + std::to_string(::getpid()), kReadRights});
  for (const char* path : {"/dev/null", "/dev/zero", "/dev/full"})
    allowed.push_back({path, devices});
  for (const char* path : {"/dev/random", "/dev/urandom"}) {
    allowed.push_back({path, kFsReadFile | kFsIoctlDev});
  }
  for (const SandboxPathRule& rule : rules.read) allowed.push_back({rule.path, kReadRights});
  for (const SandboxPathRule& rule : rules.write) allowed.push_back({rule.path, handled});

  for (const Allowed& a : allowed) {
    Status added = allow_path(ruleset, a.path, a.rights, handled);
    if (!added) {
      ::close(ruleset);
      return added;
    }
  }
  // Without CAP_SYS_ADMIN the kernel accepts the restriction only after no-new-privileges is set,
  // hence this order; if setting it fails, the restriction is not tried.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    int saved = errno;
    ::close(ruleset);
    return failf("Landlock restriction: {}", os_error_text(saved));
  }
  ::close(ruleset);
  return {};
}

}  // namespace korvend::mcp::sandbox
