// Store: the handle of the daemon's one SQLite connection and the path it
// opens from (the slots themselves and the protocol that uses them:
// store/store.hpp).
//
// `Store` is a cheap copyable handle; every copy shares the same slots, each
// behind its own plain mutex: the connection, the read-only connection for
// long reads, and the path. Lock order: the connection slot before the path
// slot; the reader slot is never held with another. None is ever held across
// a wait.
#pragma once

#include <filesystem>
#include <memory>

namespace korvend::store {

struct ConnectionSlot;
struct ReaderSlot;
struct PathSlot;

struct Store {
  // A closed store with an empty path slot.
  Store();

  std::shared_ptr<ConnectionSlot> conn;
  std::shared_ptr<ReaderSlot> reader;
  std::shared_ptr<PathSlot> path;

  // The path of later open attempts; no effect once the store is open.
  void set_path(std::filesystem::path db_path) const;
};

}  // namespace korvend::store
