#include "engine/NqMailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{

// An object that knows how often each id was freed.
struct Tracked
{
    int id = 0;
    std::vector<std::atomic<int>>* frees = nullptr;
};

struct Tracker
{
    explicit Tracker(int n) : frees(static_cast<std::size_t>(n)) {}
    std::vector<std::atomic<int>> frees;
    Tracked* make(int id) { return new Tracked{id, &frees}; }
    int freed(int id) const { return frees[static_cast<std::size_t>(id)].load(); }
};

struct TrackedDelete
{
    void operator()(Tracked* t) const
    {
        (*t->frees)[static_cast<std::size_t>(t->id)].fetch_add(1);
        delete t;
    }
};

using Box = NqMailbox<Tracked>;

} // namespace

TEST(Mailbox, RetireFillsRingAndProducerFrees)
{
    Tracker tr(200);
    Box box;
    EXPECT_TRUE(box.retire(nullptr));
    EXPECT_EQ(box.writeIndex.load(), 0u);

    // Several rounds, so that the indices run past the ring size.
    int next = 0;
    for (int round = 0; round < 5; ++round)
    {
        for (int i = 0; i < 32; ++i)
            ASSERT_TRUE(box.retire(tr.make(next++)));
        EXPECT_FALSE(box.hasRoom());
        Tracked* extra = tr.make(next++);
        EXPECT_FALSE(box.retire(extra)); // full: nothing done, caller keeps it
        EXPECT_EQ(box.writeIndex.load() - box.readIndex.load(), 32u);
        box.freeRetired(TrackedDelete{});
        EXPECT_EQ(box.readIndex.load(), box.writeIndex.load());
        TrackedDelete{}(extra);
    }
    for (Tracked*& slot : box.retired)
        EXPECT_EQ(slot, nullptr);
    for (int id = 0; id < next; ++id)
        EXPECT_EQ(tr.freed(id), 1) << id;
}

TEST(Mailbox, ModelHandOverRules)
{
    Tracker tr(10);
    Box box;
    Tracked* current = nullptr;

    // Two pushes before a chunk: the first is freed by the second and never reaches the engine.
    box.push(tr.make(0), TrackedDelete{});
    box.push(tr.make(1), TrackedDelete{});
    EXPECT_EQ(tr.freed(0), 1);
    EXPECT_TRUE(box.takeInto(current));
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->id, 1);
    EXPECT_EQ(box.writeIndex.load(), 0u); // nothing to retire when there was no current one

    // Nothing pending: nothing changes.
    EXPECT_FALSE(box.takeInto(current));
    EXPECT_EQ(current->id, 1);

    // A replacement retires the current object; the next push frees it on the producer side.
    box.push(tr.make(2), TrackedDelete{});
    EXPECT_TRUE(box.takeInto(current));
    EXPECT_EQ(current->id, 2);
    EXPECT_EQ(tr.freed(1), 0);
    box.push(tr.make(3), TrackedDelete{});
    EXPECT_EQ(tr.freed(1), 1);

    // Destruction: pending and retired freed by the drain, the current one by its owner.
    EXPECT_TRUE(box.takeInto(current));
    box.push(tr.make(4), TrackedDelete{});
    box.drain(TrackedDelete{});
    TrackedDelete{}(current);
    for (int id = 0; id <= 4; ++id)
        EXPECT_EQ(tr.freed(id), 1) << id;
}

TEST(Mailbox, ModelHandedOverWhileRingFullIsKeptPending)
{
    Tracker tr(40);
    Box box;
    Tracked* current = tr.make(0);
    for (int i = 1; i <= 32; ++i)
        ASSERT_TRUE(box.retire(tr.make(i)));

    // The producer publishes without freeing (as if its free had not run yet).
    box.pending.store(tr.make(33));
    EXPECT_FALSE(box.takeInto(current));
    EXPECT_EQ(current->id, 0);
    ASSERT_NE(box.pending.load(), nullptr);
    EXPECT_EQ(box.pending.load()->id, 33);

    // Once the ring has room the model is taken and the old one retired.
    box.freeRetired(TrackedDelete{});
    EXPECT_TRUE(box.takeInto(current));
    EXPECT_EQ(current->id, 33);
    box.drain(TrackedDelete{});
    TrackedDelete{}(current);
    for (int id = 0; id <= 33; ++id)
        EXPECT_EQ(tr.freed(id), 1) << id;
}

TEST(Mailbox, ThreadedModelHandOvers)
{
    constexpr int kCount = 20000;
    Tracker tr(kCount);
    Box box;
    std::atomic<bool> producerDone{false};
    std::atomic<bool> consumerDone{false};

    std::thread consumer(
        [&]
        {
            Tracked* current = nullptr;
            int lastId = -1;
            auto step = [&]
            {
                if (box.takeInto(current))
                {
                    // Newest wins: the engine never goes back to an older object, and sees the
                    // object's contents as the producer wrote them.
                    EXPECT_GT(current->id, lastId);
                    EXPECT_EQ(current->frees, &tr.frees);
                    lastId = current->id;
                }
            };
            while (!producerDone.load())
                step();
            step();
            consumerDone.store(true);
            // The engine frees its current object at destruction, after the producer is gone.
            while (box.pending.load() != nullptr)
                step();
            if (current)
                TrackedDelete{}(current);
        });

    for (int id = 0; id < kCount; ++id)
    {
        box.push(tr.make(id), TrackedDelete{});
        if (id % 7 == 0)
            std::this_thread::yield();
    }
    producerDone.store(true);
    consumer.join();
    box.drain(TrackedDelete{});
    EXPECT_TRUE(consumerDone.load());
    for (int id = 0; id < kCount; ++id)
        ASSERT_EQ(tr.freed(id), 1) << id;
}

TEST(Mailbox, ThreadedKitHandOversWithDelayedRetirement)
{
    // The kit pattern: the consumer holds a replaced object for a while (voices fading out),
    // retires it when it can, and retries when the ring is full; the producer publishes and
    // frees retired objects on its own schedule.
    constexpr int kCount = 5000;
    Tracker tr(kCount);
    Box box;
    std::atomic<bool> producerDone{false};

    std::thread consumer(
        [&]
        {
            Tracked* current = nullptr;
            Tracked* previous = nullptr;
            int fade = 0;
            auto chunk = [&]
            {
                if (previous == nullptr)
                {
                    if (Tracked* k = box.takePending())
                    {
                        previous = current;
                        current = k;
                        fade = (k->id % 5);
                    }
                }
                if (previous != nullptr && fade-- <= 0 && box.retire(previous))
                    previous = nullptr;
            };
            while (!producerDone.load())
                chunk();
            while (box.pending.load() != nullptr || previous != nullptr)
            {
                chunk();
                box.freeRetired(TrackedDelete{}); // the loader's periodic free, now that it stopped
            }
            if (current)
                TrackedDelete{}(current);
        });

    for (int id = 0; id < kCount; ++id)
    {
        box.push(tr.make(id), TrackedDelete{});
        box.freeRetired(TrackedDelete{});
    }
    producerDone.store(true);
    consumer.join();
    box.drain(TrackedDelete{});
    for (int id = 0; id < kCount; ++id)
        ASSERT_EQ(tr.freed(id), 1) << id;
}
