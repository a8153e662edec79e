// The core's housekeeping thread: standing reads, clock watch, heap sampling.
#ifndef SCHEDULER_SCHEDULER_THREAD_H
#define SCHEDULER_SCHEDULER_THREAD_H

#include <pt_thread.h>

class dvrcore;

class SchedulerThread : public pt::thread {
public:
    explicit SchedulerThread(dvrcore* core) : pt::thread(false), m_core(core) {}
    ~SchedulerThread() override { waitfor(); }

protected:
    void execute() override;

private:
    dvrcore* m_core;
};

#endif
