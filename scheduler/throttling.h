// The memory watch: the switch in "core.xml", the throttling state that each
// heap sample decides, and the alarms that tell the plugins.
#ifndef SCHEDULER_THROTTLING_H
#define SCHEDULER_THROTTLING_H

#include <cstdint>

class CoreMessages;
class LiveStreamGate;
class SystemServices;

// The core configuration document, relative to the working directory.
extern const char* documentName;

// Used on the scheduler's thread only. The verdict of each sample goes to
// the live-stream gate at once; the all-clear waits a minute.
class MemoryWatch {
public:
    MemoryWatch(CoreMessages& messages, LiveStreamGate& liveStreams);

    // The clock, memory and heap readings of the host: the real system
    // unless a test hands in its own before the start.
    void UseSystem(SystemServices& system) { m_system = &system; }
    SystemServices& System() const { return *m_system; }

    // Reads the switch (on unless plainly 0), rewrites and announces it.
    bool Config();
    void Config(bool throttling);
    void Alarm(long time);
    void Throttle(bool low, long now);

private:
    CoreMessages& m_messages;
    LiveStreamGate& m_liveStreams;
    SystemServices* m_system;
    // 0 while not throttling; else the time of the latest low sample.
    int64_t m_throttleStart = 0;
};

#endif
