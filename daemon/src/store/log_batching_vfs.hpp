// A SQLite VFS that writes each commit's log frames in one system call.
//
// SQLite appends a commit to the write-ahead log frame by frame, each frame
// as two writes (its 24-byte header, then its page), so a commit of ten
// pages costs twenty pwrite calls. This VFS wraps SQLite's unix VFS (the
// default here) and, for write-ahead log files only, gathers contiguous
// writes in memory and hands them to the kernel in one write when:
//   - the page of a commit frame has been written (a frame header whose
//     "database size after commit" field is not zero): that write returns
//     the result of the whole batch, so a failed write fails the commit
//     before SQLite publishes it to readers;
//   - a write does not continue the batch (the log starting over, or a frame
//     of the open transaction written again in place);
//   - the file is read, synced, truncated, sized or closed (SQLite only
//     ever reads what it has written through the same handle after that);
//   - the next write would take the batch past 128 KiB (a large commit, or
//     a transaction that spills pages to the log before its commit);
//   - as a last guard, the database's shared-memory index is about to be
//     changed or locked (xShmBarrier, xShmLock), the point where a commit
//     becomes visible to other connections.
// A commit is therefore in the file (the page cache) when it returns, as
// before: a process killed after a commit loses nothing, and the file's
// bytes are those SQLite asked for. Every other file is passed through.
#pragma once

namespace korvend::store {

// Registers the VFS once per process (not as the default) and returns its
// name, for sqlite3_open_v2; null (SQLite's default VFS, used as it is)
// when the default is not the unix VFS or registering failed.
const char* log_batching_vfs();

}  // namespace korvend::store
