#include "base/src/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/write_fault.hpp"

namespace korvend::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  static unsigned mode_of(const stdfs::path& p) {
    auto m = metadata(p);
    EXPECT_TRUE(m) << p;
    return m ? m->permissions : 0;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  korvend::testing::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

const std::string kNul = "file name contained an unexpected NUL byte";
const std::string kNoEnt = "No such file or directory (os error 2)";

TEST_F(FsTest, ReadText) {
  ASSERT_TRUE(write_file_atomic(dir_ / "ok", "h\xC3\xA9llo\n", 0644));
  ASSERT_TRUE(write_file_atomic(dir_ / "bad", "ab\xFF", 0644));

  EXPECT_EQ(*read_file_text(dir_ / "ok"), "h\xC3\xA9llo\n");
  EXPECT_EQ(read_file_text(dir_ / "bad").error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(*read_file_bytes(dir_ / "bad"), "ab\xFF");
  EXPECT_EQ(read_file_text(dir_ / "missing").error().message(), kNoEnt);
  EXPECT_EQ(read_file_text(dir_).error().message(), "Is a directory (os error 21)");

  EXPECT_EQ(*read_file_text_if_exists(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(**read_file_text_if_exists(dir_ / "ok"), "h\xC3\xA9llo\n");
  EXPECT_FALSE(read_file_text_if_exists(dir_ / "bad"));
  // A missing parent is still a missing file; a file used as a directory is not.
  EXPECT_EQ(*read_file_text_if_exists(dir_ / "nodir" / "x"), std::nullopt);
  EXPECT_EQ(read_file_text_if_exists(dir_ / "ok" / "x").error().message(),
            "Not a directory (os error 20)");
}

TEST_F(FsTest, AtomicWriteReplacesWithExactModeAndLeavesNoTemp) {
  const stdfs::path target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "old content that is longer", 0644));
  ::umask(0);  // the mode must not depend on the umask being strict

  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}", 0600));
  EXPECT_EQ(*read_file_text(target), "{\"a\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});

  // A wider mode is applied exactly even under a strict umask.
  ::umask(077);
  ASSERT_TRUE(write_file_atomic(dir_ / "public", "x", 0644));
  EXPECT_EQ(mode_of(dir_ / "public"), 0644u);
}

TEST_F(FsTest, AtomicWriteFailureRemovesTemp) {
  // Renaming a file over a non-empty directory fails after the temp file was
  // written: the temp file must not be left behind.
  ASSERT_TRUE(create_dir_all(dir_ / "taken" / "child"));
  auto st = write_file_atomic(dir_ / "taken", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("(os error "), std::string::npos) << st.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

  EXPECT_EQ(write_file_atomic(dir_ / "nodir" / "f", "x").error().message(), kNoEnt);
  EXPECT_EQ(write_file_atomic(dir_.string() + std::string("/a\0b", 4), "x").error().message(),
            kNul);
}

TEST_F(FsTest, AtomicWriteTightensAnExistingFile) {
  const stdfs::path token = dir_ / "token";
  ASSERT_TRUE(write_file_atomic(token, "a much longer previous value\n", 0644));
  EXPECT_EQ(mode_of(token), 0644u);
  ASSERT_TRUE(write_file_atomic(token, "abc", 0600));
  EXPECT_EQ(*read_file_bytes(token), "abc");
  EXPECT_EQ(mode_of(token), 0600u);
}

TEST_F(FsTest, AtomicWriteThroughANamedTemporary) {
  const stdfs::path target = dir_ / "kill_switch.json";
  const stdfs::path temp = dir_ / "kill_switch.json.tmp";
  // A temporary file a crash left behind is replaced, not appended to.
  ASSERT_TRUE(write_file_atomic(temp, "stale and longer", 0644));
  ASSERT_TRUE(write_file_atomic_via(target, temp, "{}", 0600));
  EXPECT_EQ(*read_file_bytes(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"kill_switch.json"});

  ASSERT_TRUE(create_dir_all(dir_ / "taken" / "child"));
  EXPECT_FALSE(write_file_atomic_via(dir_ / "taken", temp, "x"));
  EXPECT_FALSE(path_exists(temp));
}

TEST_F(FsTest, LeftoverTemporariesAreRecognisedAndRemoved) {
  for (const char* name : {".settings.json.0123456789abcdef.tmp", ".token.fedcba9876543210.tmp"}) {
    EXPECT_TRUE(is_atomic_temporary_name(name)) << name;
    ASSERT_TRUE(write_file_atomic(dir_ / name, "x"));
  }
  // Names that only look similar stay, and so does a directory of that name.
  for (const char* name : {"settings.json", ".settings.json.0123456789ABCDEF.tmp",
                           ".settings.json.0123456789abcde.tmp", "..0123456789abcdef.tmp",
                           "kill_switch.json.tmp", ".x.0123456789abcdef.tmpx"}) {
    EXPECT_FALSE(is_atomic_temporary_name(name)) << name;
    ASSERT_TRUE(write_file_atomic(dir_ / name, "x"));
  }
  ASSERT_TRUE(create_dir_all(dir_ / ".d.0123456789abcdef.tmp"));

  EXPECT_EQ(remove_atomic_temporaries(dir_), 2u);
  EXPECT_EQ(entries().size(), 7u);
  EXPECT_FALSE(path_exists(dir_ / ".token.fedcba9876543210.tmp"));
  EXPECT_EQ(remove_atomic_temporaries(dir_ / "missing"), 0u);
}

TEST_F(FsTest, PathsWithNulAreRefusedNotTruncated) {
  // "dir/tok\0en" must not quietly become "dir/tok".
  const std::string with_nul = (dir_ / "tok").string() + std::string("\0en", 3);
  EXPECT_EQ(write_file_atomic(with_nul, "x").error().message(), kNul);
  EXPECT_EQ(append_line(with_nul, "x\n").error().message(), kNul);
  EXPECT_EQ(read_file_bytes(with_nul).error().message(), kNul);
  EXPECT_EQ(read_regular_file(with_nul, 4).error().message(), kNul);
  EXPECT_EQ(create_dir_all(with_nul).error().message(), kNul);
  EXPECT_FALSE(path_exists(dir_ / "tok"));
}

TEST_F(FsTest, SetOwnerOnlyPermissions) {
  ASSERT_TRUE(write_file_atomic(dir_ / "f", "x", 0666));
  ASSERT_TRUE(set_owner_only_permissions(dir_ / "f"));
  EXPECT_EQ(mode_of(dir_ / "f"), 0600u);
  EXPECT_EQ(set_owner_only_permissions(dir_ / "missing").error().message(), kNoEnt);
  EXPECT_EQ(set_owner_only_permissions(std::string("a\0b", 3)).error().message(), kNul);
}

TEST_F(FsTest, CreateDirAll) {
  ASSERT_TRUE(create_dir_all(dir_ / "a" / "b" / "c", 0700));
  EXPECT_TRUE(metadata(dir_ / "a" / "b" / "c")->is_directory);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_TRUE(create_dir_all(dir_ / "a" / "b"));             // existing is fine
  EXPECT_TRUE(create_dir_all(dir_ / "a" / "b" / "d" / ""));  // trailing separator

  ASSERT_TRUE(write_file_atomic(dir_ / "file", "x"));
  EXPECT_EQ(create_dir_all(dir_ / "file").error().message(), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all(dir_ / "file" / "sub").error().message(),
            "Not a directory (os error 20)");
}

TEST_F(FsTest, AppendCreatesDirectoriesAndFile) {
  const stdfs::path journal = dir_ / "audit" / "deep" / "tool_calls.jsonl";
  ASSERT_TRUE(append_line(journal, "{\"a\":1}\n"));
  ASSERT_TRUE(append_line(journal, "{\"a\":2}\n"));
  EXPECT_EQ(*read_file_text(journal), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(mode_of(journal), 0600u);  // private whatever the umask

  ASSERT_TRUE(write_file_atomic(dir_ / "plain", "x"));
  EXPECT_EQ(append_line(dir_ / "plain" / "j.jsonl", "x\n").error().message(),
            "Not a directory (os error 20)");
}

TEST_F(FsTest, AppendEndsATornLastLineFirst) {
  const stdfs::path journal = dir_ / "memories.jsonl";
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "{\"b\":2}\n"},
      {"{\"a\":1}\n", "{\"a\":1}\n{\"b\":2}\n"},
      {"{\"a\":1}\n{\"cut", "{\"a\":1}\n{\"cut\n{\"b\":2}\n"},
      {"{\"a\":1}\r", "{\"a\":1}\r\n{\"b\":2}\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomic(journal, c.before));
    ASSERT_TRUE(append_line(journal, "{\"b\":2}\n"));
    EXPECT_EQ(*read_file_text(journal), c.after) << c.before;
  }
  // A journal we may write but not read is still appended to.
  if (::geteuid() != 0) {
    ASSERT_TRUE(write_file_atomic(journal, "x", 0200));
    ASSERT_TRUE(append_line(journal, "y\n"));
    ASSERT_TRUE(set_owner_only_permissions(journal));
    EXPECT_EQ(*read_file_text(journal), "xy\n");
  }
}

// A journal's file stays open between lines only while its path names it:
// lines follow the path when the file is renamed away or removed, and a
// line another writer left torn in place is still ended first.
TEST_F(FsTest, AppendsFollowThePathAndSeeOtherWriters) {
  const stdfs::path journal = dir_ / "plan_transitions.jsonl";
  ASSERT_TRUE(append_line(journal, "1\n"));
  stdfs::rename(journal, dir_ / "old.jsonl");
  ASSERT_TRUE(append_line(journal, "2\n"));
  EXPECT_EQ(*read_file_text(dir_ / "old.jsonl"), "1\n");
  EXPECT_EQ(*read_file_text(journal), "2\n");

  stdfs::remove(journal);
  ASSERT_TRUE(append_line(journal, "3\n"));
  EXPECT_EQ(*read_file_text(journal), "3\n");

  // Another writer, on the same file: a torn line, then the file cut back.
  std::ofstream(journal, std::ios::app) << "{\"torn";
  ASSERT_TRUE(append_line(journal, "4\n"));
  EXPECT_EQ(*read_file_text(journal), "3\n{\"torn\n4\n");
  stdfs::resize_file(journal, 5);
  ASSERT_TRUE(append_line(journal, "5\n"));
  EXPECT_EQ(*read_file_text(journal), "3\n{\"t\n5\n");
}

// The disk fills in the middle of a line: the kernel takes part of it, then
// refuses the rest. The journal must not keep the part, or it would sit
// between whole lines once the disk has room again.
int g_partial_writes = 0;
ssize_t write_half_then_fail(int fd, const void* data, size_t size) {
  if (g_partial_writes++ == 0 && size > 1) return ::write(fd, data, size / 2);
  errno = ENOSPC;
  return -1;
}

// As above, and the descriptor the append holds then refuses to be cut back
// (it is replaced by one opened for reading only).
std::string g_read_only_path;
ssize_t write_half_then_lose_the_cut(int fd, const void* data, size_t size) {
  ssize_t n = write_half_then_fail(fd, data, size);
  if (n < 0) {
    int read_only = ::open(g_read_only_path.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(read_only, fd);
    ::close(read_only);
    errno = ENOSPC;
  }
  return n;
}

TEST_F(FsTest, AFailedAppendLeavesTheJournalAsItWas) {
  const stdfs::path journal = dir_ / "audit" / "plan_transitions.jsonl";
  ASSERT_TRUE(create_dir_all(journal.parent_path()));
  const std::string line = "{\"step\":\"" + std::string(200, 'x') + "\"}\n";
  enum class Fault { kRefused, kPartThenRefused };
  const struct {
    std::string before;
    bool open_already;  // an earlier line of this process left the file open
    Fault fault;
  } cases[] = {
      {"", false, Fault::kRefused},
      {"", false, Fault::kPartThenRefused},
      {"{\"a\":1}\n", true, Fault::kRefused},
      {"{\"a\":1}\n", true, Fault::kPartThenRefused},
      // A line another writer left torn: the line feed the failed append
      // wrote in front of its line goes too.
      {"{\"a\":1}\n{\"cut", false, Fault::kPartThenRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + (c.fault == Fault::kRefused ? " refused" : " part then refused"));
    ASSERT_TRUE(write_file_atomic(journal, c.open_already ? "" : c.before));
    if (c.open_already) {
      ASSERT_TRUE(append_line(journal, c.before));
    }
    if (c.fault == Fault::kRefused) {
      korvend::testing::FileWriteFault fault;
      EXPECT_EQ(append_line(journal, line).error().message(),
                "No space left on device (os error 28)");
      ASSERT_EQ(fault.failed(), 1u);
    } else {
      g_partial_writes = 0;
      set_write_call_for_testing(&write_half_then_fail);
      Status failed = append_line(journal, line);
      set_write_call_for_testing(nullptr);
      ASSERT_FALSE(failed);
      ASSERT_EQ(g_partial_writes, 2);
    }
    EXPECT_EQ(*read_file_bytes(journal), c.before);
    // The disk has room again: the next lines follow whole.
    ASSERT_TRUE(append_line(journal, line));
    ASSERT_TRUE(append_line(journal, "{\"c\":3}\n"));
    const std::string mend = c.before.empty() || c.before.ends_with('\n') ? "" : "\n";
    EXPECT_EQ(*read_file_bytes(journal), c.before + mend + line + "{\"c\":3}\n");
  }

  // When the cut fails too, the part stays at the end, and the next line
  // starts on a line of its own instead of continuing it.
  ASSERT_TRUE(write_file_atomic(journal, ""));
  ASSERT_TRUE(append_line(journal, "{\"a\":1}\n"));
  g_partial_writes = 0;
  g_read_only_path = journal.string();
  set_write_call_for_testing(&write_half_then_lose_the_cut);
  Status failed = append_line(journal, "{\"lost\":\"abcdef\"}\n");
  set_write_call_for_testing(nullptr);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(append_line(journal, "{\"c\":3}\n"));
  EXPECT_EQ(*read_file_bytes(journal), "{\"a\":1}\n{\"lost\":\"\n{\"c\":3}\n");
}

// A journal written at its position: what the file holds past the
// position goes first, whatever it is, and the position returned is where
// the next lines go.
TEST_F(FsTest, WritesAtAJournalsPositionCutWhatLiesPastIt) {
  const stdfs::path journal = dir_ / "audit" / "tool_calls.jsonl";
  const std::string kept = "{\"a\":1}\n{\"b\":2}\n";
  const struct {
    const char* what;
    std::string before;
    std::optional<std::uint64_t> position;
    std::string after;  // once "{\"c\":3}\n" is written
  } cases[] = {
      {"nothing past it", kept, kept.size(), kept + "{\"c\":3}\n"},
      {"a torn line", kept + "{\"c\":", kept.size(), kept + "{\"c\":3}\n"},
      {"NUL bytes", kept + std::string(4, '\0'), kept.size(), kept + "{\"c\":3}\n"},
      {"lines written before a stop", kept + "{\"c\":3}\n", kept.size(), kept + "{\"c\":3}\n"},
      {"an earlier position", kept, 8, "{\"a\":1}\n{\"c\":3}\n"},
      // A file shorter than its position (cut by another hand): after its
      // last whole line.
      {"a shorter file", "{\"a\":1}\n{\"b", kept.size(), "{\"a\":1}\n{\"c\":3}\n"},
      // No position known: the file's whole lines stay.
      {"no position", kept + "{\"torn", std::nullopt, kept + "{\"c\":3}\n"},
      {"no position, no line feed", "{\"torn", std::nullopt, "{\"c\":3}\n"},
      {"no file", "", 0, "{\"c\":3}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(journal.parent_path());
    if (!c.before.empty()) {
      ASSERT_TRUE(create_dir_all(journal.parent_path()));
      std::ofstream(journal, std::ios::binary) << c.before;
    }
    Result<std::uint64_t> end = write_journal_at(journal, c.position, "{\"c\":3}\n");
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(*read_file_bytes(journal), c.after);
    EXPECT_EQ(*end, c.after.size());
    if (c.before.empty()) {
      EXPECT_EQ(mode_of(journal), 0600u);
    }
  }

  // Nothing to write only cuts; a missing journal stays missing.
  stdfs::remove_all(journal.parent_path());
  EXPECT_EQ(*write_journal_at(journal, 0, ""), 0u);
  EXPECT_FALSE(stdfs::exists(journal));
  ASSERT_TRUE(create_dir_all(journal.parent_path()));
  std::ofstream(journal, std::ios::binary) << kept << "\0\0";
  EXPECT_EQ(*write_journal_at(journal, kept.size(), ""), kept.size());
  EXPECT_EQ(*read_file_bytes(journal), kept);
}

// A write the disk refuses, whole or after part of it: the journal is back
// at its position, and the write tried again leaves the lines once.
TEST_F(FsTest, AFailedJournalWriteLeavesItsPosition) {
  const stdfs::path journal = dir_ / "plan_transitions.jsonl";
  const std::string first = "{\"a\":1}\n";
  const std::string lines = "{\"b\":\"" + std::string(300, 'x') + "\"}\n{\"c\":3}\n";
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "part then refused" : "refused");
    stdfs::remove(journal);
    Result<std::uint64_t> at = write_journal_at(journal, 0, first);
    ASSERT_TRUE(at);
    if (partial) {
      g_partial_writes = 0;
      set_write_call_for_testing(&write_half_then_fail);
      Result<std::uint64_t> failed = write_journal_at(journal, *at, lines);
      set_write_call_for_testing(nullptr);
      ASSERT_FALSE(failed);
      ASSERT_EQ(g_partial_writes, 2);
    } else {
      korvend::testing::FileWriteFault fault;
      EXPECT_EQ(write_journal_at(journal, *at, lines).error().message(),
                "No space left on device (os error 28)");
    }
    EXPECT_EQ(*read_file_bytes(journal), first);
    Result<std::uint64_t> end = write_journal_at(journal, *at, lines);
    ASSERT_TRUE(end);
    EXPECT_EQ(*read_file_bytes(journal), first + lines);
    EXPECT_EQ(*end, (first + lines).size());
  }

  // The cut after the failure fails too: the part stays until the next
  // write, which cuts it at the same position.
  stdfs::remove(journal);
  Result<std::uint64_t> at = write_journal_at(journal, 0, first);
  ASSERT_TRUE(at);
  g_partial_writes = 0;
  g_read_only_path = journal.string();
  set_write_call_for_testing(&write_half_then_lose_the_cut);
  Result<std::uint64_t> failed = write_journal_at(journal, *at, lines);
  set_write_call_for_testing(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(*read_file_bytes(journal), first);
  ASSERT_TRUE(write_journal_at(journal, *at, lines));
  EXPECT_EQ(*read_file_bytes(journal), first + lines);
}

TEST_F(FsTest, ConcurrentAppendsKeepLinesWhole) {
  const stdfs::path journal = dir_ / "evals" / "eval_runs.jsonl";
  // Two spellings of the same path share one lock.
  const stdfs::path other_spelling = dir_ / "evals" / "." / "eval_runs.jsonl";
  constexpr int kThreads = 8, kPerThread = 60;
  auto line_for = [](int t, int i) {
    return std::to_string(t) + ":" + std::to_string(i) + ":" +
           std::string(100 + (i * 7919 + t * 104729) % 200000, static_cast<char>('a' + t)) + "\n";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto st = append_line(t % 2 ? journal : other_spelling, line_for(t, i));
        EXPECT_TRUE(st) << st.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();

  auto text = read_file_text(journal);
  ASSERT_TRUE(text);
  JournalLines split = read_lines_for_journal(*text);
  EXPECT_FALSE(split.last_line_unterminated);
  ASSERT_EQ(split.lines.size(), size_t{kThreads * kPerThread});
  std::vector<int> next(kThreads, 0);
  for (std::string_view line : split.lines) {
    const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    ASSERT_NE(c2, std::string_view::npos);
    const int t = std::stoi(std::string(line.substr(0, c1)));
    const int i = std::stoi(std::string(line.substr(c1 + 1, c2 - c1 - 1)));
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // one thread's lines keep their order
    EXPECT_EQ(std::string(line) + "\n", line_for(t, i));
  }
}

// Only regular files are read, and only up to the limit; the open never
// waits on a FIFO and a final symbolic link is not followed.
TEST_F(FsTest, ReadRegularFileRefusesOtherKindsAndLargeFiles) {
  using Refusal = BoundedRead::Refusal;
  ASSERT_TRUE(write_file_atomic(dir_ / "four", "1234", 0644));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(dir_ / "four", dir_ / "link");
  const struct {
    stdfs::path path;
    size_t max_bytes;
    Refusal refusal;
  } cases[] = {
      {dir_ / "four", 4, Refusal::kNone},       {dir_ / "four", 3, Refusal::kTooLarge},
      {dir_ / "fifo", 4, Refusal::kNotRegular}, {"/dev/zero", 4, Refusal::kNotRegular},
      {dir_ / "link", 4, Refusal::kNotRegular}, {dir_, 4, Refusal::kNotRegular},
  };
  for (const auto& c : cases) {
    Result<BoundedRead> read = read_regular_file(c.path, c.max_bytes);
    ASSERT_TRUE(read) << c.path << ": " << read.error().message();
    EXPECT_EQ(read->refusal, c.refusal) << c.path;
    EXPECT_EQ(read->bytes, c.refusal == Refusal::kNone ? "1234" : "") << c.path;
  }
  EXPECT_EQ(read_regular_file(dir_ / "missing", 4).error().message(), kNoEnt);
}

TEST_F(FsTest, SwapDirectoryIntoPlace) {
  stdfs::create_directories(dir_ / "new");
  ASSERT_TRUE(write_file_atomic(dir_ / "new" / "f", "v1"));
  // Nothing at the target: a plain rename.
  ASSERT_TRUE(swap_directory_into_place(dir_ / "new", dir_ / "live"));
  EXPECT_EQ(entries(), std::vector<std::string>{"live"});
  // An existing target: the two swap, the old content stays at `from`.
  stdfs::create_directories(dir_ / "new");
  ASSERT_TRUE(write_file_atomic(dir_ / "new" / "f", "v2"));
  ASSERT_TRUE(swap_directory_into_place(dir_ / "new", dir_ / "live"));
  EXPECT_EQ(*read_file_text(dir_ / "live" / "f"), "v2");
  EXPECT_EQ(*read_file_text(dir_ / "new" / "f"), "v1");
  EXPECT_EQ(swap_directory_into_place(dir_ / "gone", dir_ / "live2").error().message(), kNoEnt);
}

TEST(JournalLinesTest, Split) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    bool unterminated;
  };
  const Case cases[] = {
      {"", {}, false},
      {"\n", {""}, false},
      {"a\nb\n", {"a", "b"}, false},
      {"a\r\nb\r\n", {"a", "b"}, false},
      {"a\nb", {"a", "b"}, true},
      {"a\n\n  \r\n", {"a", "", "  "}, false},
      {"a\r", {"a\r"}, true},  // a CR alone is not a line end
      {"a\r\rb\n", {"a\r\rb"}, false},
      {"\r\n", {""}, false},
  };
  for (const Case& c : cases) {
    JournalLines got = read_lines_for_journal(c.text);
    std::vector<std::string> lines(got.lines.begin(), got.lines.end());
    EXPECT_EQ(lines, c.lines) << c.text;
    EXPECT_EQ(got.last_line_unterminated, c.unterminated) << c.text;
  }
}

}  // namespace
}  // namespace korvend::fs
