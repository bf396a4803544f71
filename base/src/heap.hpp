// Handing freed heap memory back to the system. glibc's malloc keeps what a
// program frees for reuse, in one arena per thread (up to eight per core),
// and by itself gives back only free memory at the very top of an arena.
// After work that allocates and frees tens of megabytes across threads (a
// large run, its journal line and its answer) the daemon's resident size
// would stay up for good; these calls give the free pages back.
//
// Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace korvend {

// Keeps malloc from raising its mmap threshold as large blocks are freed.
// By default every freed block larger than the threshold raises it (up to
// 32 MB) together with the trim threshold (twice that), after which blocks of
// megabytes are carved from the arenas and each arena may keep up to 64 MB
// free for good. With the threshold fixed, blocks of 128 KiB and more are
// mapped on their own and unmapped when freed. Call once at start-up,
// before other threads exist.
void keep_large_blocks_mapped();

// Gives the free pages of every malloc arena back to the system
// (malloc_trim). Blocking, and it locks each arena in turn: a few
// milliseconds for a large heap. Call it on the blocking pool.
void release_free_heap();

// Schedules one release_free_heap() on the blocking pool of the calling
// thread's runtime once no call has come for 100 ms (at most 500 ms after
// the call that scheduled it), so that it also finds what is freed once the
// current answer has been written, and what connections ending together
// free; calls while one is pending share it. For the end of work that freed
// large buffers. Outside a runtime (a program that drives the code on a plain
// io_context) it does nothing.
void release_free_heap_soon();

}  // namespace korvend
