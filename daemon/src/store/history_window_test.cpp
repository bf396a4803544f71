#include "daemon/src/store/history_window.hpp"

#include <gtest/gtest.h>

namespace korvend::store {
namespace {

// Where each store of a run's window puts its rows. The long session has 60
// stored messages, and its runs' windows come after 11 older rows (seq 0 to
// 10).
TEST(HistoryWindowTest, WhereAStoreOfTheWindowPutsItsRows) {
  struct Case {
    const char* name;
    HistoryWindow window;
    std::size_t rows;
    StoredHistory stored;
    WindowStore expected;
  };
  // clang-format off
  const Case cases[] = {
      // {name, {older, unchanged}, rows, {count, last, last_older}, {at, insert_from, replace}}
      // A new session: nothing stored, the run's rows go from seq 0.
      {"a window at 0, first store",     { 0,  0},  2, { 0, -1, -1}, { 0,  0, false}},
      // Its next step finds the 2 rows it stored and adds its 2 new ones.
      {"a window at 0, next step",       { 0,  2},  4, { 2,  1, -1}, { 0,  2, false}},
      // A run that loaded a short session's 4 rows has stored none of them:
      // its first store writes its window anew.
      {"a window at 0 over stored rows", { 0,  0},  5, { 4,  3, -1}, { 0,  0, true}},
      // After the older rows, the same.
      {"after older rows, first store",  {11,  0}, 50, {60, 59, 10}, {11,  0, true}},
      {"after older rows, next step",    {11, 50}, 52, {61, 60, 10}, {11, 50, false}},
      // A decision on a held call answered it in the store: the store holds
      // one row more than the run stored, so the window is written anew from
      // its start (keeping that answer), and the older rows stay.
      {"answered meanwhile, at 0",       { 0,  3},  4, { 4,  3, -1}, { 0,  0, true}},
      {"answered meanwhile, at 11",      {11, 50}, 52, {62, 61, 10}, {11,  0, true}},
      // A compaction replaces the window's rows by a summary and the latest
      // message: none of what the run stored is unchanged; the window is
      // written anew from its start, and the older rows stay.
      {"after compaction",               {11,  0},  2, {63, 62, 10}, {11,  0, true}},
      // More unchanged rows than the window holds count as its rows alone: the
      // store holding just those, nothing is inserted.
      {"fewer rows than unchanged",      {11,  5},  3, {14, 13, 10}, {11,  3, false}},
      // The history was replaced by 5 rows under the run: its rows go right
      // after them, without a gap.
      {"cut short under the run",        {11, 50}, 52, { 5,  4,  4}, { 5,  0, true}},
      // A history that lacked an answer is mended and stored whole before a
      // run starts from it; after a try the store refused, the next one finds
      // the 60 unmended rows and replaces them from seq 0. The run that then
      // starts cuts its window from the 61 rows the store holds, the stored
      // answer among them.
      {"a repair after a refused one",   { 0,  0}, 61, {60, 59, -1}, { 0,  0, true}},
      {"the run after the repair",       {11,  0}, 51, {61, 60, 10}, {11,  0, true}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowStore store = window_store(c.window, c.rows, c.stored);
    EXPECT_EQ(store.at, c.expected.at);
    EXPECT_EQ(store.insert_from, c.expected.insert_from);
    EXPECT_EQ(store.replace, c.expected.replace);
  }
}

}  // namespace
}  // namespace korvend::store
