// Loading the memory service at start-up: the memory journal and its links,
// and the client of the embeddings endpoint.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/src/llm/config.hpp"
#include "core/src/memory/memory_store.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::daemon {

// The memory journal and link file as loaded at start-up. A missing file is
// empty; an unreadable file or line is reported on standard error and
// skipped (a line a writer left cut inside a multi-byte character is a bad
// line, not a file that is not text). The journal lines that did not read
// are kept as they were, for the next rewrite of the journal.
memory::MemoryStore load_memory_store(const std::filesystem::path& memory_dir);

// The embeddings client: the "regular" profile with the embedding model (and
// base URL when set), its requests passing `gate` as the model clients'
// do; none unless both are configured, or when the client cannot be built
// (reported on standard error).
std::optional<memory::Embedder> build_embedder(const std::optional<llm::LlmConfig>& regular,
                                               const settings::AgentSettings& settings,
                                               std::shared_ptr<const llm::RequestGate> gate);

}  // namespace korvend::daemon
