/*
 * Condenses recent memory entries into semantic summaries and ties each to the episodes it came
 * from. A pass copies the entries under the memory lock, groups them without it, then records the
 * summaries one by one. Links are written only after a summary is in the journal, and only such
 * summaries are counted. A failure skips one summary, never the rest of the pass.
 */
#include "daemon/src/memory/consolidation.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/plain_line.hpp"
#include "base/src/stderr_line.hpp"
#include "core/src/memory/consolidation.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/memory/write.hpp"

namespace korvend::daemon {

namespace {

constexpr char kConsolidationLogTarget[] = "korvend_daemon::memory";
constexpr char kSummarizes[] = "summarizes";

// Links the summary to each episode in memory, then appends one line per
// episode to links.jsonl; a line that cannot be written is logged and the
// next is tried.
boost::asio::awaitable<void> link_summary(const AppState& state, const std::string& summary_id,
                                          const std::vector<std::string>& episode_ids) {
  {
    // The lock covers only the links in memory. It is released before the file is written, so slow
    // disk access does not hold up other users of the store.
    auto store = co_await state.memory->lock();
    for (const std::string& episode_id : episode_ids) {
      memory::add_memory_link(*store, summary_id, episode_id, kSummarizes);
    }
  }
  std::filesystem::path path = links_jsonl_path(state.config->memory_dir);
  // Captures by reference, which is valid only because this coroutine awaits the blocking call and
  // so keeps its frame alive until the writing is over.
  auto write = [&path, &summary_id, &episode_ids] {
    for (const std::string& episode_id : episode_ids) {
      memory::LinkRecord link{summary_id, episode_id, kSummarizes};
      Status written = fs::append_line(path, json::compact(json::to_ordered(link)) + "\n");
      if (!written) {
        log::warn(
            kConsolidationLogTarget,
            fmt::format("Failed to persist consolidation link: {}", written.error().message()),
            {{"entry_id", summary_id}, {"to_id", episode_id}});
      }
    }
  };
  co_await run_blocking(std::move(write));
}

boost::asio::awaitable<void> nightly_consolidation(AppState state) {
  std::uint64_t count = co_await consolidate_memories(state);
  if (count > 0) {
    print_plain_line(
        stdout, fmt::format("korvend nightly consolidation produced {} semantic summaries", count));
  }
}

}  // namespace

boost::asio::awaitable<std::uint64_t> consolidate_memories(AppState state) {
  std::vector<memory::MemoryEntry> entries;
  {
    auto store = co_await state.memory->lock();
    // A copy, so entries added during the pass wait for the next one.
    entries = store->entries;
  }
  std::vector<memory::MemoryRecordInput> summaries =
      memory::consolidation_summaries(entries, now_ms());
  entries.clear();

  std::uint64_t count = 0;
  for (memory::MemoryRecordInput& summary : summaries) {
    // Copied first, because the next statement moves the summary away.
    std::vector<std::string> episode_ids = summary.source_episode_ids;
    Result<RecordedMemory> recorded =
        co_await record_and_persist_memory(state, std::move(summary), "memory_consolidation");
    if (!recorded) {
      print_stderr_line(
          fmt::format("korvend consolidation record failed: {}", recorded.error().message()));
      continue;
    }
    // The entry is already in memory at this point, but it is neither linked nor counted.
    if (!recorded->journaled) {
      print_stderr_line(fmt::format("korvend consolidation JSONL write failed for {}: {}",
                                    recorded->entry.id, recorded->journaled.error().message()));
      continue;
    }
    if (!episode_ids.empty()) co_await link_summary(state, recorded->entry.id, episode_ids);
    ++count;
  }
  if (count > 0) {
    print_plain_line(
        stdout,
        fmt::format("korvend consolidation: appended {} semantic summary memory entries", count));
  }
  co_return count;
}

void start_memory_consolidation(const AppState& state) {
  // The job takes the state by value, so it may outlive the caller's reference.
  spawn(nightly_consolidation(state), "memory_consolidation");
}

}  // namespace korvend::daemon
