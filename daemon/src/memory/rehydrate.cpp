/*
 * Puts stored vectors back into the loaded memories, each under its memory's id. The rows are read
 * first and then decoded one by one; a bad row costs only itself, while a failed read ends the
 * step.
 */
#include "daemon/src/memory/rehydrate.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/log.hpp"
#include "base/src/plain_line.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/store/embeddings.hpp"
#include "daemon/src/store/memory.hpp"

namespace korvend::daemon {

namespace {

// The step runs as part of start-up and logs under its target.
constexpr char kStartupTarget[] = "korvend_daemon::state";

}  // namespace

boost::asio::awaitable<void> rehydrate_embeddings(const AppState& state) {
  // The guard lives until the coroutine ends, so it covers both the wait for the read and the
  // loop.
  MemoryService::Guard memory = co_await state.memory->lock();
  const store::Store& store = state.store;
  auto load = [&store] { return store::load_embeddings(store); };
  auto rows = co_await run_blocking(std::move(load));
  if (!rows) {
    print_plain_line(stderr, fmt::format("korvend memory embedding rehydrate failed: {}",
                                         rows.error().message()));
    co_return;
  }
  std::size_t count = 0;
  for (auto& [id, bytes] : *rows) {
    // A value takes 4 bytes: 12 bytes decode to three floats, while 10 bytes decode to nothing and
    // the row is skipped.
    std::optional<std::vector<float>> vector = store::decode_embedding(bytes);
    if (!vector) {
      log::warn(kStartupTarget, "skipping embedding: byte length not multiple of 4",
                {{"mem_id", id}, {"byte_len", static_cast<std::uint64_t>(bytes.size())}});
      continue;
    }
    memory->embeddings.set(id, std::move(*vector));
    ++count;
  }
  if (count > 0) {
    print_plain_line(stdout, fmt::format("korvend memory: rehydrated {} embedding(s)", count));
  }
}

}  // namespace korvend::daemon
