// The other side of an exercise: under an identifier of its own, it raises
// through the real core the events an exercised plugin takes part in, as
// other plugins would, and asks it for reads.
#ifndef TOOLS_INSPECT_SYNTHETIC_PEER_H
#define TOOLS_INSPECT_SYNTHETIC_PEER_H

#include <dvrplugin.h>

#include <cstdint>

class PluginWatch;

class SyntheticPeer {
public:
    // `self` describes the plugin, as its Load did.
    SyntheticPeer(PluginWatch& watch, const _PILoadOut& self);

    // Broadcasts and control events, with and without a payload; events of
    // every category the plugin takes through Write, a live stream with key
    // frames for category 0; then, if it reads, a read request for each
    // category it serves, each cancelled. Returns once all was delivered.
    void Exercise();

private:
    void Raise(uint64_t flags, uint64_t eventId, bool payload, uint8_t keyFrame = 0);
    void Deliveries();
    void LiveStream(uint64_t eventId);
    void ReadRequests();

    PluginWatch& m_watch;
    const _PILoadOut m_self;
    const uint64_t m_id;
};

#endif
