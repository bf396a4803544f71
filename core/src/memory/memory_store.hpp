// The memories the daemon holds in memory, and the client of the embeddings
// endpoint that gives memories their vectors.
//
// Plain values. The daemon keeps one MemoryStore behind an async lock (its
// memory service); the Embedder is built once at start-up and shared.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/src/llm/config.hpp"
#include "core/src/memory/embedding_map.hpp"
#include "core/src/memory/entry_index.hpp"
#include "core/src/memory/records.hpp"

namespace korvend::net {
class HttpClient;
}
namespace korvend::llm {
class RequestGate;
}

namespace korvend::memory {

struct MemoryStore {
  // In journal order, then in the order of insertion. Entries are only ever
  // appended, and an entry's id, content and tags never change (search
  // keeps their tokens in `index`).
  std::vector<MemoryEntry> entries;
  // Entry id -> its vector as the provider returned it.
  EmbeddingMap embeddings;
  // from-id -> (to-id, relation) pairs, each at most once, in first-seen order
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> links;
  // Journal lines the loader could not read, as they were; a rewrite of the
  // journal writes them back after the entries.
  std::vector<std::string> unread_lines;
  // Set when the journal existed but could not be read at all: a rewrite
  // would then replace what is still on disk, so none is made.
  bool journal_unreadable = false;
  // Ids of entries the journal refused when they were written (the writer
  // was told they were not stored): searchable until the daemon stops, never
  // written by a rewrite of the journal.
  std::set<std::string> unjournaled;
  // Tokens and ids of `entries`, brought up to date by each search.
  EntryIndex index;
};

// The embeddings endpoint: the "regular" profile with the embedding model.
struct Embedder {
  llm::LlmConfig config;
  std::shared_ptr<net::HttpClient> http;
  // The daemon's model gate, which every embedding request passes as a
  // model request does (llm::send_through_gate). Null: no gate.
  std::shared_ptr<const llm::RequestGate> gate{};
};

}  // namespace korvend::memory
