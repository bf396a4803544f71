// The shapes scripts/check-dropped-results must report (each line marked
// "dropped") and the forms it must leave alone (kept, tested, returned,
// passed on, or dropped on purpose with (void)). Never compiled into a
// program; the check parses it before the libraries and fails when its
// reports differ from the marks.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/src/error.hpp"
#include "daemon/src/store/short_write.hpp"

namespace korvend::dropped_results_fixture {

Status write_row();
Result<int> count_rows();
boost::asio::awaitable<Status> write_later();
boost::asio::awaitable<Result<int>> count_later();
Status keep_going_or_log();
void take(Status status);

struct Writer {
  Status write();
  Result<bool> reap(bool block);
};
Writer* current_writer();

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

}  // namespace korvend::dropped_results_fixture
