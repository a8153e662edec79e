// The one thread that delivers queued events.
#ifndef EVENTS_EVENT_HANDLER_H
#define EVENTS_EVENT_HANDLER_H

#include <pt_thread.h>

class dvrcore;

class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(dvrcore* core) : pt::thread(false), m_core(core) {}
    ~EventHandlerThread() override { waitfor(); }

protected:
    void execute() override;

private:
    dvrcore* m_core;
};

#endif
