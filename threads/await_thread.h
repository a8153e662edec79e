// Waiting for one of the core's own threads to finish after a stop request.
#ifndef PT_AWAIT_THREAD_H
#define PT_AWAIT_THREAD_H

#include <pt_thread.h>

namespace zq {

// Polls, soon at first and then every 100 ms, with no time limit; says so in
// the log now and then, so that a stop held up by a plugin that does not
// return is visible.
void AwaitFinished(const pt::thread& thread, const char* what);

}  // namespace zq

#endif
