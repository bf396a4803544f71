// Start-up's last memory step, after the rows are restored (restore.hpp):
// the vectors kept in the memory rows are put back beside the entries loaded
// from the journal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/src/state.hpp"

namespace korvend::daemon {

// Loads every stored vector (on the blocking pool) into the memories, holding
// their lock throughout so that no search ranks with half of them. A vector
// whose byte length is not a multiple of 4 is skipped with a warning; a store
// that cannot be read is reported on standard error and nothing is loaded.
// Prints the count on standard output when any was loaded.
boost::asio::awaitable<void> rehydrate_embeddings(const AppState& state);

}  // namespace korvend::daemon
