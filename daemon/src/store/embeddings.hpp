// Stored memory embeddings, read back at start-up to refill the in-memory
// vector map. The vectors stay raw bytes here; decoding them belongs to the
// memory store. Blocks while it holds the store's connection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "daemon/src/store/store.hpp"

namespace korvend::store {

// (memory id, embedding bytes) of every memory row whose embedding is not
// NULL, in the order the database returns them. Preparing the query fails
// with the database error itself; a failure while stepping or reading a row
// fails with "query embeddings: {}".
Result<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> load_embeddings(
    const Store& store);

}  // namespace korvend::store
