// File-system helpers: whole-file reads, atomic replacement, journal
// appends and permission changes.
//
// All functions block and are safe to call from several threads; callers on
// the async runtime run them on the blocking pool. Failures carry the
// operating system's text, e.g. "No such file or directory (os error 2)";
// callers add the path or the operation as context. File descriptors are
// opened close-on-exec and never outlive a call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace korvend::fs {

// The whole file as bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text; ill-formed text fails with
// "stream did not contain valid UTF-8".
Result<std::string> read_file_text(const std::filesystem::path& path);

// As read_file_text, but a missing file gives nullopt instead of an error.
Result<std::optional<std::string>> read_file_text_if_exists(const std::filesystem::path& path);

struct Metadata {
  bool is_directory = false;
  bool is_regular_file = false;
  uint64_t size = 0;
  unsigned permissions = 0;  // the mode's permission bits (07777)
  int64_t modified_ms = 0;
};

// Metadata of the file the path names (symbolic links followed).
Result<Metadata> metadata(const std::filesystem::path& path);

// The absolute path of an existing file with every symbolic link, "." and
// ".." resolved; an empty path is the working folder.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

// A regular file read whole when it holds at most `max_bytes` bytes, for
// paths that outside input names. Nothing else is opened or read: a path
// whose final component is a symbolic link, a folder, a FIFO, a device or a
// socket is `kNotRegular` (resolve the links first where they are allowed),
// and the open never waits. The check is repeated on the opened descriptor,
// and a file that grows past the limit while it is read is `kTooLarge`.
// Other failures (a missing file, no permission) are errors.
struct BoundedRead {
  enum class Refusal { kNone, kNotRegular, kTooLarge };
  Refusal refusal = Refusal::kNone;
  std::string bytes;  // the content when refusal is kNone
};
Result<BoundedRead> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

// What identifies one state of a file: a file replaced (a new inode) or
// written (a new size or modification time) gets another stamp. A missing
// file has a stamp of its own (`exists` false, every other member zero).
struct FileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file the path names (symbolic links followed); an error
// only when the path cannot be looked up for another reason than being
// missing.
Result<FileStamp> file_stamp(const std::filesystem::path& path);

// True when the path names an existing file of any kind (links followed).
bool path_exists(const std::filesystem::path& path);

// Creates the directory and its missing parents with `mode` (before the
// process's umask). An existing directory is success.
Status create_dir_all(const std::filesystem::path& path, mode_t mode = 0777);

// Replaces `path` with `bytes` so that readers, and the file left by a crash
// at any moment, hold either the old or the new content: writes a sibling
// temporary file, which is created with exactly `mode` (never more open even
// briefly), fsyncs it and renames it over `path`. The temporary file is named
// ".<name>.<16 hex digits>.tmp" (see is_atomic_temporary_name). The parent
// directory must exist. The temporary file is removed on failure. Every file
// that is rewritten whole goes through here.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);

// As write_file_atomic, through the temporary sibling `temp` that a file's
// format names (e.g. "kill_switch.json.tmp"); a previous file there is
// replaced.
Status write_file_atomic_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                             std::string_view bytes, mode_t mode = 0600);

// Puts the directory `from` at `to` in one step, both in one file system.
// When `to` exists, the two swap places atomically (so `to` always names a
// whole directory, also after a crash) and `from` afterwards holds what `to`
// held, for the caller to remove; a file system that cannot swap fails with
// its error and changes nothing. When `to` does not exist, `from` is renamed
// to it.
Status swap_directory_into_place(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// True for the names write_file_atomic gives its temporary files.
bool is_atomic_temporary_name(std::string_view name);

// Removes the temporary files of write_file_atomic that a crash left in
// `dir` (not in its sub-directories); returns how many were removed. A
// missing or unreadable directory removes nothing.
size_t remove_atomic_temporaries(const std::filesystem::path& dir);

// chmod 0600, retried while interrupted by a signal. A path holding a NUL
// byte fails with "file name contained an unexpected NUL byte".
Status set_owner_only_permissions(const std::filesystem::path& path);

// The call that writes file contents for write_file_atomic,
// write_file_atomic_via and append_line: ::write unless a test replaced it
// (set_write_call_for_testing, null restores ::write) to make writes fail
// as a full disk would. Process-wide; swap it while no write runs.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);
void set_write_call_for_testing(WriteCall call);

// Appends one journal line (the caller supplies the trailing "\n"). Creates
// missing parent directories and the file (0600: journals tell what the user
// and the agent did, for the user's eyes only), and hands the whole line to
// the kernel in one write on a file opened in append mode. Appends to one
// path from this process are serialised, so lines never interleave however
// long they are. An append that fails (a full disk) cuts the file back to
// its length before the append, so no part of the line stays behind. When
// the file does not end in a line feed (a writer was cut off mid-line, or
// that cut failed too), one is written first, so the torn line stays on its
// own and this line stays readable. The files of the journals appended to most
// recently stay open between lines (close-on-exec) for as long as their
// paths name them; a journal replaced or removed is opened afresh.
Status append_line(const std::filesystem::path& path, std::string_view line);

// Writes `bytes` (whole lines) into a journal whose lines this process
// keeps the position of: `offset`, the length of what it holds whole. What
// the file holds past it (lines a stop left before their position was
// stored, a line a failed write or a crash cut off, bytes a crash left) is
// cut off first, so each line is written once however often a write is
// tried again. A file shorter than `offset`, or any file when the position
// is not known, is written after its last line feed. Creates the file (0600)
// and its directories as append_line does, but not for empty `bytes`, which
// only cut (a missing file then holds 0 bytes). A failed write cuts the file
// back to where it wrote. Shares append_line's open files and its
// serialisation per path. Returns the file's new length, the position of
// the next write.
Result<std::uint64_t> write_journal_at(const std::filesystem::path& path,
                                       std::optional<std::uint64_t> offset, std::string_view bytes);

// The end of a file, read backwards from its end in blocks and never further
// than needed: the text from the start of a line on that holds at least
// `lines` line feeds, or the whole file when it has fewer. Nothing when the
// file does not exist; other errors as read_file_bytes.
struct FileTail {
  std::string text;
  bool whole = false;  // the text is the whole file
};
Result<std::optional<FileTail>> read_file_tail(const std::filesystem::path& path,
                                               std::size_t lines);

// A journal's text split into lines: at each line feed, with a carriage
// return right before it dropped; a last line without a line feed counts.
// No empty line follows a final line feed.
struct JournalLines {
  std::vector<std::string_view> lines;  // views into the text
  // True when the text does not end with a line feed and the last line is
  // not empty: a writer may have been cut off in the middle of it.
  bool last_line_unterminated = false;
};
JournalLines read_lines_for_journal(std::string_view text);

}  // namespace korvend::fs
