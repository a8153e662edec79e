/*
 * Covers the shortest path through a started core: an event one plugin raises reaches a second
 * plugin subscribed to category 1. Stop then unloads that plugin exactly once.
 */
#include "support/core_fixture.h"

TEST_F(CoreTest, EventFromOnePluginReachesASubscriber)
{
    staging.AddPlugin("plugins", "a.so");
    staging.AddPlugin("plugins", "b.so");
    ProbeBehaviour a = Probe(0x10);
    ProbeBehaviour b = Probe(0x20);
    b.acceptsWrite = true;
    b.masks[1] = 0xFF;
    Probes().Set("a.so", a);
    Probes().Set("b.so", b);
    Start();
    const char payload[] = "hello";
    // The length of 5 leaves out the array's terminator, so the payload compared is "hello".
    EXPECT_EQ(EVR_OK, RaiseEvent(MakeEvent(0x10, EVF_CATEGORY_1, 0x3, payload, 5)));
    ASSERT_TRUE(Probes().WaitFor([](const std::vector<ProbeCall>& calls) {
        for (const auto& call : calls)
            if (call.plugin == "b.so" && call.entry == kWrite && call.payload == "hello")
                return true;
        return false;
    }));
    Stop();
    EXPECT_EQ(1u, Probes().Calls("b.so", kUnload).size());
}
