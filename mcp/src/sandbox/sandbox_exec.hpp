// The sandbox program, built beside the daemon as `korvend-sandbox`:
//
//   korvend-sandbox -p PROFILE COMMAND [ARG...]
//
// reads the profile's read and write paths and its network rule
// (sandbox_profile.hpp) and runs COMMAND confined by them: under bubblewrap
// when it runs on this machine, else under Landlock. When neither can
// confine the command, or the arguments or the profile are not understood,
// it writes one line to standard error and exits with status 125; the
// command never runs unconfined. A command that cannot be executed exits
// 127.
//
// bubblewrap is looked up on PATH (the default search path when PATH is
// unset). KORVEND_SANDBOX_METHODS, a comma-separated list of "bubblewrap"
// and "landlock" (both when unset), narrows what is tried; it exists for
// tests and can only make the program refuse more.
#pragma once

namespace korvend::mcp::sandbox {

inline constexpr char kMethodsVariable[] = "KORVEND_SANDBOX_METHODS";
inline constexpr int kRefusedStatus = 125;

// The whole program; returns only when it refuses or fails.
int sandbox_exec_main(int argc, char** argv);

}  // namespace korvend::mcp::sandbox
