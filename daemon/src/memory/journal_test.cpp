/*
 * Runs the journal's append and rewrite against real files in a temporary directory, with the
 * loader reading back what they wrote. The tests damage the file in different ways, load it,
 * rewrite it and compare the exact text. They cover lines that do not parse, a rewrite that fails
 * or is refused, a line cut inside a character, and a file that is not text.
 */
#include "daemon/src/memory/journal.hpp"

#include <gtest/gtest.h>

#include "base/src/fs.hpp"
#include "core/src/memory/entries.hpp"
#include "daemon/src/memory/memory_loader.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvend::daemon {
namespace {

namespace stdfs = std::filesystem;

memory::MemoryEntry entry(std::string id, uint32_t access_count = 0) {
  memory::MemoryEntry e;
  // `id` is moved from here, so the content below is built from `e.id`.
  e.id = std::move(id);
  e.namespace_ = "n";
  e.content = "c " + e.id;
  e.metadata = nlohmann::json::object();
  e.created_at_ms = 1;
  e.access_count = access_count;
  return e;
}

std::string line(const memory::MemoryEntry& e) { return memory::write_memory_entry_json(e) + "\n"; }

struct MemoryJournalTest : ::testing::Test {
  std::string journal_text() { return *fs::read_file_text(memories_jsonl_path(dir_)); }

  korvend::testing::TempDir tmp_;
  // Declared after `tmp_`, from which it is initialised. Nothing creates this directory
  // beforehand, so a test that writes the file directly must make it first.
  stdfs::path dir_ = tmp_ / "memory";
};

TEST_F(MemoryJournalTest, LinesTheLoaderSkippedSurviveARewrite) {
  const memory::MemoryEntry a = entry("a");
  ASSERT_TRUE(append_memory_entry(dir_, a));  // creates the directory
  // Adds three lines: a lone brace, an empty one and one of spaces. The loader drops blank lines
  // without keeping them, so only the brace reaches `unread_lines`.
  ASSERT_TRUE(fs::append_line(memories_jsonl_path(dir_), "{\n\n   \n"));
  ASSERT_TRUE(fs::append_line(memories_jsonl_path(dir_), R"({"id":"from a newer writer"})"));
  const memory::MemoryEntry b = entry("b");
  // The torn line above gets its line feed before b's line.
  ASSERT_TRUE(append_memory_entry(dir_, b));

  memory::MemoryStore store = load_memory_store(dir_);
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.unread_lines, (std::vector<std::string>{"{", R"({"id":"from a newer writer"})"}));

  store.entries[0].access_count = 3;
  // This entry was never appended; it gets into the file only because the rewrite writes the
  // store's list.
  store.entries.push_back(entry("c"));
  ASSERT_TRUE(rewrite_memory_file(dir_, store));
  EXPECT_EQ(journal_text(), line(entry("a", 3)) + line(b) + line(entry("c")) + "{\n" +
                                R"({"id":"from a newer writer"})" + "\n");
  EXPECT_FALSE(fs::path_exists(dir_ / "memories.jsonl.tmp"));
  // Loading the rewritten file finds the same two lines, so they are neither lost nor doubled from
  // one rewrite to the next.
  EXPECT_EQ(load_memory_store(dir_).unread_lines.size(), 2u);
}

TEST_F(MemoryJournalTest, AFailedRewriteKeepsTheJournal) {
  memory::MemoryStore store;
  store.entries = {entry("a")};
  ASSERT_TRUE(append_memory_entry(dir_, store.entries[0]));
  const std::string before = journal_text();
  // Makes the store differ from the file, so a rewrite that went through would show.
  store.entries.push_back(entry("b"));

  // A directory at the temporary path makes writing there fail before the rename.
  ASSERT_TRUE(fs::create_dir_all(dir_ / "memories.jsonl.tmp"));
  Status blocked = rewrite_memory_file(dir_, store);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(journal_text(), before);
  // Cleared away so that the next failure can come only from the flag.
  stdfs::remove(dir_ / "memories.jsonl.tmp");

  // A journal that could not be read at start-up is never replaced.
  store.journal_unreadable = true;
  Status refused = rewrite_memory_file(dir_, store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), (dir_ / "memories.jsonl").string() +
                                           " could not be read at start-up; it is left as it is");
  EXPECT_EQ(journal_text(), before);

  // A plain file stands where the memory directory should be, so the journal cannot be created
  // beneath it.
  ASSERT_TRUE(fs::write_file_atomic(tmp_ / "plain", "x"));
  EXPECT_EQ(append_memory_entry(tmp_ / "plain", entry("c")).error().message(),
            "Not a directory (os error 20)");
}

// A writer cut off in the middle of a character ("\xE2\x82" of the three
// bytes of the euro sign) leaves text that is not UTF-8 on that line only;
// the memories on the other lines are loaded all the same.
TEST_F(MemoryJournalTest, ALineCutInsideACharacterIsSkippedNotTheJournal) {
  memory::MemoryEntry a = entry("a");
  a.content = "fee 3 \xE2\x82\xAC";
  // `find` gives the offset of the sign's first byte; adding 2 keeps two of its three bytes and
  // drops the rest of the JSON.
  const std::string torn = line(a).substr(0, line(a).find("\xE2\x82") + 2);
  ASSERT_TRUE(fs::create_dir_all(dir_));
  ASSERT_TRUE(
      fs::write_file_atomic(memories_jsonl_path(dir_), line(a) + torn + "\n" + line(entry("b"))));

  memory::MemoryStore store = load_memory_store(dir_);
  EXPECT_FALSE(store.journal_unreadable);
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries[0].content, a.content);
  EXPECT_EQ(store.entries[1].id, "b");
  EXPECT_EQ(store.unread_lines, std::vector<std::string>{torn});
  ASSERT_TRUE(rewrite_memory_file(dir_, store));
  // Compared as bytes because the torn line is not UTF-8. It stood between the two entries and now
  // follows them.
  EXPECT_EQ(*fs::read_file_bytes(memories_jsonl_path(dir_)),
            line(a) + line(entry("b")) + torn + "\n");
}

TEST_F(MemoryJournalTest, AJournalThatIsNotTextIsLeftAlone) {
  ASSERT_TRUE(fs::create_dir_all(dir_));
  // The byte 0xFF cannot occur in UTF-8, not even as the start of a longer character, so this is
  // no cut-off line and the whole file counts as unreadable.
  ASSERT_TRUE(fs::write_file_atomic(memories_jsonl_path(dir_), "\xff\n"));
  memory::MemoryStore store = load_memory_store(dir_);
  EXPECT_TRUE(store.journal_unreadable);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_FALSE(rewrite_memory_file(dir_, store));
  EXPECT_EQ(*fs::read_file_bytes(memories_jsonl_path(dir_)), "\xff\n");
}

}  // namespace
}  // namespace korvend::daemon
