// The queue between producers and the handler, on its own.
#include "events/event_queue.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <test_points.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using zq::events::EventQueue;
using Popped = EventQueue::Popped;

_EventParmsIn Record(uint64_t source, uint64_t sequence)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.source = source;
    event.request = sequence;
    return event;
}

TEST(EventQueue, RefusesPushesUntilOpenAndAfterClose)
{
    EventQueue queue;
    _EventParmsIn event;
    EXPECT_EQ(EVR_REFUSED, queue.Push(Record(1, 1)));
    queue.Open();
    EXPECT_EQ(EVR_OK, queue.Push(Record(1, 2)));
    queue.Close();
    EXPECT_EQ(EVR_REFUSED, queue.Push(Record(1, 3)));
    EXPECT_EQ(1u, queue.Size());
    ASSERT_EQ(Popped::Event, queue.Pop(event));
    EXPECT_EQ(2u, event.request);
    EXPECT_EQ(Popped::Nothing, queue.Pop(event));
    EXPECT_EQ(0u, queue.Size());
}

// Producers push while the handler pops: each event arrives once, each
// producer's in the order it pushed them, and whatever was pushed before
// Close() returned is still there to take.
TEST(EventQueue, ManyProducersOneConsumerExactlyOnceInOrder)
{
    const int kProducers = 4;
    const uint64_t kEach = 20000;
    EventQueue queue;
    queue.Open();
    std::atomic<int> producing{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint64_t n = 1; n <= kEach; ++n)
                ASSERT_EQ(EVR_OK, queue.Push(Record(static_cast<uint64_t>(p), n)));
            --producing;
        });
    }
    std::vector<uint64_t> last(kProducers, 0);
    uint64_t taken = 0;
    _EventParmsIn event;
    auto take = [&] {
        while (queue.Pop(event) == Popped::Event) {
            ASSERT_LT(event.source, static_cast<uint64_t>(kProducers));
            ASSERT_EQ(last[event.source] + 1, event.request) << "producer " << event.source;
            last[event.source] = event.request;
            ++taken;
        }
    };
    while (producing.load() > 0)
        take();
    for (auto& producer : producers)
        producer.join();
    queue.Close();
    take();
    EXPECT_EQ(kProducers * kEach, taken);
    EXPECT_EQ(0u, queue.Size());
}

// Once Close() has returned, every push that was accepted is in the queue:
// the pushes admitted just before the close are waited for, however long
// they take to link their event (the jostling stretches that moment), so
// the drain at a stop frees every accepted event and loses none.
TEST(EventQueue, CloseWaitsForThePushesUnderWay)
{
    const unsigned kRounds = 40;
    const int kProducers = 3;
    for (unsigned round = 1; round <= kRounds; ++round) {
        pt::test_points::Perturb(round);
        EventQueue queue;
        queue.Open();
        std::atomic<uint64_t> accepted{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&queue, &accepted, p] {
                for (uint64_t n = 1; queue.Push(Record(static_cast<uint64_t>(p), n)) == EVR_OK; ++n)
                    ++accepted;
            });
        }
        EXPECT_TRUE(Eventually([&] { return accepted.load() >= 20; }));
        queue.Close();
        uint64_t drained = 0;
        _EventParmsIn event;
        while (queue.Pop(event) == Popped::Event)
            ++drained;
        for (auto& producer : producers)
            producer.join();
        pt::test_points::Perturb(0);
        ASSERT_EQ(accepted.load(), drained) << "round " << round << ": accepted events lost at the close";
    }
}

// An event pushed after another thread's push has returned comes after it.
TEST(EventQueue, KeepsTheOrderOfPushesAcrossThreads)
{
    EventQueue queue;
    queue.Open();
    for (uint64_t n = 1; n <= 100; ++n)
        std::thread([&] { queue.Push(Record(n % 2, n)); }).join();
    _EventParmsIn event;
    for (uint64_t n = 1; n <= 100; ++n) {
        ASSERT_EQ(Popped::Event, queue.Pop(event));
        EXPECT_EQ(n, event.request);
    }
}

// The stop's mark: found once, after every event pushed before it and before
// every event pushed after it; a second mark is no mark.
TEST(EventQueue, MarkSeparatesEarlierPushesFromLaterOnes)
{
    EventQueue queue;
    queue.Open();
    queue.Push(Record(1, 1));
    queue.Push(Record(1, 2));
    queue.PushMark();
    queue.PushMark();
    queue.Push(Record(1, 3));
    EXPECT_EQ(3u, queue.Size());
    std::vector<uint64_t> taken;
    _EventParmsIn event;
    for (Popped popped; (popped = queue.Pop(event)) != Popped::Nothing;)
        taken.push_back(popped == Popped::Mark ? 0 : event.request);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 0, 3}), taken);
    EXPECT_EQ(0u, queue.Size());
}

}  // namespace
