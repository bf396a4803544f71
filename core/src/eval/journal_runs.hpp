// The run lists read from a run journal (eval, research and subagent runs):
// one page of runs, or the newest line of one run, taken record by record
// while the journal is read, so a request holds the journal's text and the
// records it answers with, never every record of the journal at once. Like
// read_journal, a missing journal holds no run and the first bad line fails
// the read.
//
// Blocking file reads: call them on the blocking pool. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/eval/run_paging.hpp"
#include "core/src/records/journal.hpp"

namespace korvend::eval {

// The page of RunPager over the journal's records.
template <class T, class Key>
Result<std::vector<T>> read_journal_page(const std::filesystem::path& path, Key key,
                                         const PageQuery& query) {
  RunPager<T, Key> pager(std::move(key), query);
  Status read = records::for_each_journal_record<T>(
      path, [&pager](T&& record) { pager.add(std::move(record)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(pager).page();
}

// The newest record whose run key is `run_key`, compared exactly; nullopt
// when none has it.
template <class T, class Key>
Result<std::optional<T>> read_newest_journal_run(const std::filesystem::path& path, Key key,
                                                 std::string_view run_key) {
  std::optional<T> newest;
  Status read = records::for_each_journal_record<T>(path, [&](T&& record) {
    if (key(record) == run_key) newest = std::move(record);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return newest;
}

}  // namespace korvend::eval
