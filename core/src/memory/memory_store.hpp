// The memories the daemon holds in memory, and the client of the embeddings
// endpoint that gives memories their vectors.
//
// Plain values. The daemon keeps one MemoryStore behind an async lock (its
// memory service); the Embedder is built once at start-up and shared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/llm/config.hpp"
#include "core/src/memory/records.hpp"

namespace korvend::net {
class HttpClient;
}

namespace korvend::memory {

struct MemoryStore {
  std::vector<MemoryEntry> entries;  // in journal order
  std::unordered_map<std::string, std::vector<float>> embeddings;
  // from-id -> (to-id, relation) pairs, each at most once, in first-seen order
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> links;
};

// The embeddings endpoint: the "regular" profile with the embedding model.
struct Embedder {
  llm::LlmConfig config;
  std::shared_ptr<net::HttpClient> http;
};

}  // namespace korvend::memory
