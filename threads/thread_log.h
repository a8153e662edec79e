// Framework log lines raised on threads other than the main one.
#ifndef PT_THREAD_LOG_H
#define PT_THREAD_LOG_H

namespace zq {

// From now on the calling thread's log lines reach the process's log target
// at once. The framework otherwise holds them for the main thread to flush,
// which this service never does while it waits: a line raised on a worker,
// the event handler, the scheduler or a plugin's own thread would not be seen
// until exit. Cheap enough for every entry into the core; does nothing on the
// main thread.
void LogPromptlyFromThisThread();

}  // namespace zq

#endif
