// A run journal: the JSONL file of one kind of run (eval, research or
// subagent runs) under the data directory, one line per record, a run's
// newest line holding its latest state. It appends records, reads one page
// of runs (RunPager) and finds the newest line of one run.
//
// The journal is read whole on each call, record by record, holding only the
// records of the answer (at most offset + page size for a page), never every
// record at once; nothing is cached. A missing journal holds no run and the
// first bad line fails the read. Appends take no lock: each line reaches an
// append-mode file in one write.
//
// RunJournal is a small value (kind, path, key field), thread-compatible; its
// coroutines run the file work on the blocking pool, for any task of the
// runtime, and the journal need not outlive them. The read_* functions are blocking:
// call them on the blocking pool. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/error.hpp"
#include "base/src/stderr_line.hpp"
#include "base/src/text.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/store/run_paging.hpp"

namespace korvend::store {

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

// The id a request asked for, trimmed, or `fresh()` when it asked for none
// or for a blank one.
template <class Fresh>
std::string asked_or_new_run_id(const std::optional<std::string>& asked, Fresh fresh) {
  if (asked) {
    std::string_view trimmed = text::trim(*asked);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fresh();
}

// The journal of runs of one kind. `Record` is a journal record type (see
// records/journal.hpp) whose string field `KeyField` is the run's key.
template <class Record>
class RunJournal {
 public:
  using KeyField = std::string Record::*;

  // `kind` names the runs in failure lines ("eval", "research", ...); it must
  // outlive the journal (a literal).
  RunJournal(std::string_view kind, std::filesystem::path path, KeyField key)
      : kind_(kind), path_(std::move(path)), key_(key) {}

  const std::filesystem::path& path() const { return path_; }

  // Appends the record's line, creating the folders and the file. `record`
  // must outlive the returned awaitable.
  boost::asio::awaitable<Status> append(const Record& record) const {
    return append_to(path_, record);
  }

  // As append; a failure is also reported, as the line "korvend <kind> run
  // write failed for <run key>: <error>" on standard error.
  boost::asio::awaitable<Status> append_or_report(const Record& record) const {
    return append_or_report_to(kind_, path_, record, record.*key_);
  }

  // One page of runs, each run once at its newest line, newest first.
  boost::asio::awaitable<Result<std::vector<Record>>> page(PageQuery query) const {
    return page_of(path_, key_, query);
  }

  // The newest line of the run, or nullopt when no line has that key.
  boost::asio::awaitable<Result<std::optional<Record>>> find(std::string run_key) const {
    return find_in(path_, key_, std::move(run_key));
  }

 private:
  // The coroutines take copies of the journal's fields, so the journal need
  // not outlive what it returned.
  static boost::asio::awaitable<Status> append_to(std::filesystem::path path,
                                                  const Record& record) {
    auto job = [&path, &record] { return records::append_journal_record(path, record); };
    co_return co_await run_blocking(job);
  }

  static boost::asio::awaitable<Status> append_or_report_to(std::string_view kind,
                                                            std::filesystem::path path,
                                                            const Record& record,
                                                            std::string run_key) {
    Status written = co_await append_to(std::move(path), record);
    if (!written) {
      print_stderr_line(fmt::format("korvend {} run write failed for {}: {}", kind, run_key,
                                    written.error().message()));
    }
    co_return written;
  }

  static boost::asio::awaitable<Result<std::vector<Record>>> page_of(std::filesystem::path path,
                                                                     KeyField key,
                                                                     PageQuery query) {
    auto job = [&path, &query, key] {
      return read_journal_page<Record>(path, field_reader(key), query);
    };
    co_return co_await run_blocking(job);
  }

  static boost::asio::awaitable<Result<std::optional<Record>>> find_in(std::filesystem::path path,
                                                                       KeyField key,
                                                                       std::string run_key) {
    auto job = [&path, &run_key, key] {
      return read_newest_journal_run<Record>(path, field_reader(key), run_key);
    };
    co_return co_await run_blocking(job);
  }

  static auto field_reader(KeyField key) {
    return [key](const Record& record) -> const std::string& { return record.*key; };
  }

  std::string_view kind_;
  std::filesystem::path path_;
  KeyField key_;
};

}  // namespace korvend::store
