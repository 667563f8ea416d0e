#pragma once
// Threads that must never wait: the event-loop thread is marked, and every
// blocking wait of the kit (a pool result, a channel receive or a timed
// channel wait) checks the mark, as does every call that may wait on a disk
// (the kit's whole reads and writes, confined and private file access, a
// database open). In debug and sanitizer builds a wait on a
// marked thread ends the process with a line naming the wait and the thread;
// release builds skip the check.

#include <string_view>

namespace wait_guard {

// Marks the calling thread; `thread_name` is what the abort line calls it
// ("event-loop"). The name must outlive the thread.
void forbid_waiting_here(std::string_view thread_name);

// Removes the mark of the calling thread.
void allow_waiting_here();

// True when the calling thread is marked.
bool waiting_forbidden();

// Aborts with "Corvi: <what> would block the <thread> thread" when the
// calling thread is marked (debug builds only).
void check(std::string_view what);

// The mark of a call that may wait on a disk or another process ("a file
// write"): the same abort as check().
inline void blocking_call(std::string_view what) {
  check(what);
}

}  // namespace wait_guard
