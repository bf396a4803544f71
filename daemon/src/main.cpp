// The korvend daemon: no arguments; everything comes from the environment
// and the data directory.
#include <sys/stat.h>

#include <csignal>

#include "base/src/heap.hpp"
#include "daemon/src/startup.hpp"

int main() {
  // Conversations, settings and the token are private to the user: every
  // file the daemon creates is 0600 and every folder 0700, whatever mask it
  // inherited (SQLite, for one, creates its files 0644 under the usual one).
  ::umask(077);
  // Writing to a closed connection or pipe fails that write instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the runtime's threads exist: large blocks are mapped and unmapped
  // on their own, so that freeing them gives the memory back.
  korvend::keep_large_blocks_mapped();
  return korvend::daemon::run_daemon_process();
}
