// Confining one program on Linux under the rules of a sandbox profile, for
// the sandbox program (sandbox_exec.hpp): through bubblewrap (private
// mounts of only the allowed paths, a network namespace of its own unless
// the network is allowed) or, where bubblewrap cannot run, through Landlock
// (access rules the kernel enforces on this very process and what it
// executes).
//
// Both add what a program needs to start at all on Linux: the dynamic
// loader's libraries and its cache, OpenSSL's configuration, a private /dev
// with the usual device files and (bubblewrap) a /proc of the sandbox's own
// processes, or (Landlock) this process's own folder of /proc.
//
// Plain functions; confine_with_landlock changes the calling process for
// good.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "mcp/src/sandbox_profile.hpp"

namespace korvend::mcp::sandbox {

// What programs read to start, where it exists: the dynamic loader's
// libraries, cache and configuration, and OpenSSL's configuration (a
// program linked with OpenSSL refuses to start when the file is there but
// cannot be read, as under Landlock).
inline constexpr const char* kStartPaths[] = {"/lib",
                                              "/lib64",
                                              "/lib32",
                                              "/libx32",
                                              "/usr/lib",
                                              "/usr/lib64",
                                              "/usr/lib32",
                                              "/usr/libx32",
                                              "/etc/ld.so.cache",
                                              "/etc/ld.so.conf",
                                              "/etc/ld.so.conf.d",
                                              "/etc/ssl/openssl.cnf"};

// The namespace options of a bubblewrap run: every namespace unshared (the
// network too unless `network`), the child ends with bubblewrap, in a
// session of its own, without capabilities.
std::vector<std::string> bwrap_namespace_arguments(bool network);

// bubblewrap's whole argument list (without the program's own name) for
// running `command` under `rules`: the namespace options, then the mounts,
// parents before what lies below them (read paths read-only, write paths
// writable, a read path inside a write path left writable), relative paths
// taken from `cwd`, then "--" and the command.
std::vector<std::string> bwrap_arguments(const SandboxRules& rules,
                                         const std::vector<std::string>& command,
                                         const std::filesystem::path& cwd);

// The Landlock ABI version of the running kernel; 0 when it has none.
int landlock_abi();

// Confines this process and every program it executes: reading and
// executing only below the read paths (and the loader's), writing only
// below the write paths, and, unless the network is allowed, no TCP bind or
// connect (Landlock ABI 4 and later) and no abstract Unix sockets or
// signals to processes outside (ABI 6 and later). Fails, changing nothing,
// when the kernel has no Landlock or cannot shut the network out.
Status confine_with_landlock(const SandboxRules& rules);

}  // namespace korvend::mcp::sandbox
