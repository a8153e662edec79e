// The memory watch: the switch in "core.xml", the throttling state that each
// heap sample decides, and the alarms that tell the plugins.
#ifndef SCHEDULER_THROTTLING_H
#define SCHEDULER_THROTTLING_H

#include <cstdint>

class CoreMessages;
class LiveStreamGate;

// The core configuration document, relative to the working directory.
extern const char* documentName;

// Used on the scheduler's thread only. The verdict of each sample goes to
// the live-stream gate at once; the all-clear waits a minute.
class MemoryWatch {
public:
    MemoryWatch(CoreMessages& messages, LiveStreamGate& liveStreams) : m_messages(messages), m_liveStreams(liveStreams)
    {
    }

    // Reads the switch (on unless plainly 0), rewrites and announces it.
    bool Config();
    void Config(bool throttling);
    void Alarm(long time);
    void Throttle(bool low, long now);

private:
    CoreMessages& m_messages;
    LiveStreamGate& m_liveStreams;
    // 0 while not throttling; else the time of the latest low sample.
    int64_t m_throttleStart = 0;
};

#endif
