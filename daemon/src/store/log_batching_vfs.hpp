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
//   - a write does not continue the batch (the log starting over);
//   - the file is read, synced, truncated, sized or closed (SQLite only
//     ever reads what it has written through the same handle after that);
//   - the next write would take the batch past 128 KiB (a large commit, or
//     a transaction that spills pages to the log before its commit);
//   - as a last guard, the database's shared-memory index is about to be
//     changed or locked (xShmBarrier, xShmLock), the point where a commit
//     becomes visible to other connections.
// A write over bytes its own write transaction appended (a spilled page
// changed again and written in place, or the frame headers a commit
// rewrites for their checksums after its last page) goes to the file at
// once, after the batch, with its own result: a commit whose rewrite fails
// fails before it is published, rather than leaving a header that breaks
// the log's checksum chain, and so the commit, at the next recovery.
// A commit is therefore in the file (the page cache) when it returns, as
// before: a process killed after a commit loses nothing, and the file's
// bytes are those SQLite asked for. Every other file is passed through.
//
// When the batch cannot be written (a full disk), its bytes stay in it: the
// call that wrote it returns the failure, and every later call that needs
// them in the file, a write continuing the batch included, writes them
// first or returns the failure again, so SQLite never goes on past bytes it
// was told are written and are not. xShmBarrier has no result, so its
// failure is returned by the log's next call; a lock is not taken over
// bytes that could not be written; an unlock, whose result SQLite ignores,
// is always done. When the log's write lock is released, whatever the batch
// still holds was appended by a transaction that did not commit (a commit's
// last page writes the batch out, and rewrites are not batched): frames
// past the log's last commit, which no reader or recovery reads and which
// another connection may overwrite once the lock is gone. One last write is
// tried before the release, and what it could not write is dropped.
//
// A commit that SQLite reports failed leaves nothing in the log that the
// recovery after a restart would take for a commit. Its frames are past
// the log's last published commit, so a live reader never sees them, but
// recovery takes every frame up to the last whole commit frame it finds.
// So the batch of a commit whose write failed is dropped at once, never to
// be written by a later call once the disk has room again; and a commit
// frame that reached the file but was not published in the shared index
// (xShmBarrier, the last step of a commit, which cannot fail) before the
// write lock's release, because a write after it (a header rewrite) or the
// growth of the shared index failed, is cut off the log before the release.
#pragma once

namespace korvend::store {

// Registers the VFS once per process (not as the default) and returns its
// name, for sqlite3_open_v2; null (SQLite's default VFS, used as it is)
// when the default is not the unix VFS or registering failed.
const char* log_batching_vfs();

}  // namespace korvend::store
