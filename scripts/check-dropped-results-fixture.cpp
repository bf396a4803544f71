// The shapes scripts/check-dropped-results must report (each line marked
// "dropped") and the forms it must leave alone (kept, tested, returned,
// passed on, or dropped on purpose with (void)). Never compiled into a
// program; the check parses it before the libraries and fails when its
// reports differ from the marks.
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/src/error.hpp"
#include "daemon/src/store/short_write.hpp"

namespace korvend::dropped_results_fixture {

Status write_row();
Result<int> count_rows();
Status write_row_at(int row);
boost::asio::awaitable<Status> write_later();
boost::asio::awaitable<Result<int>> count_later();
boost::asio::awaitable<void> run_later();
Status keep_going_or_log();
void take(Status status);
void take_later(boost::asio::awaitable<Status> later);
void post_task(std::function<void()> task);

struct Writer {
  Status write();
  Result<bool> reap(bool block);
  boost::asio::awaitable<Status> write_later();
};
Writer* current_writer();

// A statement's value thrown away by a comma, wherever the macro is used.
#define AND_ZERO(expression) ((expression), 0)

void dropped_shapes(bool ready, std::unique_ptr<Writer>* writer) {
  write_row();                                      // dropped
  if (ready) write_row();                           // dropped
  (*writer)->write();                               // dropped
  current_writer()->reap(true);                     // dropped
  ready ? write_row() : current_writer()->write();  // dropped
  auto write = [] { return write_row(); };
  write();                                  // dropped
  Status unused = write_row();              // dropped
  Result<int> counted = count_rows();       // dropped
  for (int i = 0; i < 2; ++i) write_row();  // dropped
  switch (count_rows().value_or(0)) {
    case 1:
      write_row();  // dropped
      break;
    default:
      break;
  }
  if (ready) {
  } else
    count_rows();  // dropped
}

boost::asio::awaitable<void> dropped_awaits(const store::Store& store) {
  co_await  // dropped
      write_later();
  co_await count_later();           // dropped
  co_await store::run_short_write(  // dropped
      store, [](store::OpenStore&) -> Status { return {}; });
}

Status kept_forms(bool ready, std::unique_ptr<Writer>* writer) {
  (void)write_row();
  // The reason a drop is meant goes on the line before it.
  (void)(*writer)->write();
  static_cast<void>(current_writer()->reap(true));
  keep_going_or_log();
  if (!write_row()) return fail("not written");
  if (Result<int> counted = count_rows(); !counted) return std::unexpected(counted.error());
  Status read = write_row();
  take(std::move(read));
  Status checked = ready ? write_row() : (*writer)->write();
  if (!checked) return checked;
  Result<int> counted = count_rows();
  int rows = counted.value_or(0) + 1;
  (void)rows;
  take(write_row());
  auto write = [] { return write_row(); };
  Status written = write();
  (void)written;
  Status assigned = write_row();
  if (!assigned) return assigned;
  assigned = write_row();
  if (!assigned) return assigned;
  std::optional<Status> slot;
  slot.emplace(write_row());
  if (!*slot) return *slot;
  while (!write_row()) {
  }
  return write_row();
}

boost::asio::awaitable<Status> kept_awaits(const store::Store& store) {
  Status written = co_await write_later();
  if (!written) co_return written;
  Result<int> counted = co_await count_later();
  if (!counted) co_return std::unexpected(counted.error());
  (void)co_await write_later();
  Status stored =
      co_await store::run_short_write(store, [](store::OpenStore&) -> Status { return {}; });
  if (!stored) co_return stored;
  co_return co_await write_later();
}

// A coroutine called without co_await is built and destroyed unstarted: its
// write never runs, so no form of dropping it is kept, (void) included.
boost::asio::awaitable<void> unstarted(bool ready, Writer& writer) {
  write_later();                                          // dropped
  count_later();                                          // dropped
  run_later();                                            // dropped
  writer.write_later();                                   // dropped
  (void)write_later();                                    // dropped
  ready ? write_later() : writer.write_later();           // dropped
  []() -> boost::asio::awaitable<void> { co_return; }();  // dropped
  auto later = write_later();                             // dropped
  co_return;
}

boost::asio::awaitable<Status> started(boost::asio::any_io_executor executor, Writer& writer) {
  auto later = write_later();
  Status first = co_await std::move(later);
  if (!first) co_return first;
  co_await run_later();
  boost::asio::co_spawn(executor, run_later(), boost::asio::detached);
  boost::asio::co_spawn(executor, writer.write_later(), [](std::exception_ptr, Status) {});
  take_later(writer.write_later());
  co_return co_await writer.write_later();
}

boost::asio::awaitable<Status> handed_back() { return write_later(); }

// Templates are read as each unit instantiates them: a statement whose type
// depends on a parameter has none in the template itself.
template <typename W>
void flush_all(W& writer) {
  writer.write();  // dropped
}

template <typename W>
void flush_inner(W& writer) {
  writer.reap(true);  // dropped
}

template <typename W>
void flush_outer(W& writer) {
  flush_inner(writer);
}

template <typename W>
struct Batch {
  W* writer;
  void flush() {
    writer->write();  // dropped
  }
};

template <typename W>
Status flush_kept(W& writer) {
  if (auto written = writer.write(); !written) return written;
  (void)writer.write();
  return writer.write();
}

// Never instantiated: its dependent statement has no type to judge.
template <typename W>
void never_instantiated(W& writer) {
  writer.write();
}

// A fold over a comma that assigns each result in turn keeps them all.
template <class... Rows>
Status write_each(Rows... rows) {
  Status status;
  ((status = status ? write_row_at(rows) : status), ...);
  return status;
}

struct Quiet {
  void write();
};

Status instantiate(Writer& writer, Quiet& quiet) {
  flush_all(writer);
  flush_all(quiet);
  flush_outer(writer);
  Batch<Writer>{&writer}.flush();
  if (Status each = write_each(1); !each) return each;
  if (Status each = write_each(1, 2, 3); !each) return each;
  auto generic = [](auto& target) {
    target.write();  // dropped
  };
  generic(writer);
  Writer* writers[] = {&writer};
  // A generic lambda is instantiated inside the algorithm that calls it.
  std::for_each(std::begin(writers), std::end(writers), [](auto* each) {
    each->write();  // dropped
  });
  std::for_each(std::begin(writers), std::end(writers), [](auto* each) { (void)each->write(); });
  return flush_kept(writer);
}

// A comma throws its left side away, inside a macro's expansion too.
void commas() {
  (write_row(), 0);                    // dropped
  AND_ZERO(write_row());               // dropped
  int rows = (count_rows(), 1);        // dropped
  (write_later(), 0);                  // dropped
  (keep_going_or_log(), write_row());  // dropped
  AND_ZERO((void)write_row());
  ((void)write_row(), (void)write_row());
  (take(write_row()), 0);
  for (int i = 0, j = rows; i < j; ++i, --j) {
  }
}

// A callable whose value a `void` std::function or move_only_function holds
// is called for nothing: the holder discards what it returns.
void holders() {
  std::function<void()> task = [] { return write_row(); };  // dropped
  task = [] { return count_rows(); };                       // dropped
  std::move_only_function<void()> once = [] {               // dropped
    return write_row();
  };
  std::function<void()> named = write_row;  // dropped
  post_task([] { return write_row(); });    // dropped
  post_task([] { return write_later(); });  // dropped
  std::function<void()> kept = [] { (void)write_row(); };
  std::function<Status()> returned = [] { return write_row(); };
  std::function<void(Status)> taken = [](Status status) { take(std::move(status)); };
  post_task([] { take(write_row()); });
  task = std::move(kept);
  once();
  named();
  task();
  taken(returned());
}

// A result overwritten before anything read it is lost as surely as one
// never stored.
boost::asio::awaitable<Status> overwritten() {
  Status first = write_row();
  first = write_row();  // dropped
  Result<int> counted = count_rows();
  counted = co_await count_later();  // dropped
  counted = count_rows();            // dropped
  if (!counted) co_return first;
  Status later = co_await write_later();
  later = co_await write_later();  // dropped
  co_return later;
}

Status read_before_overwritten() {
  Status status = write_row();
  if (!status) return status;
  status = write_row();
  Status carried = write_row();
  carried = carried ? write_row() : carried;
  take(std::move(carried));
  Status fresh;
  fresh = write_row();
  Status logged = keep_going_or_log();
  logged = write_row();
  take(std::move(logged));
  if (!fresh) return fresh;
  return status;
}

}  // namespace korvend::dropped_results_fixture
