/*
 * Checks the order in which queued tasks run, the limits on how many wait and run, and the effect
 * of their cost. Where order matters, a gate task holds the single thread until everything is
 * pushed, so the queue chooses among a known set. Latches then show that the accepted tasks have
 * run before stop(), which would drop those still waiting.
 */
#include "platform/FairWorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <time.h>

namespace kestrel {
namespace {

TEST(FairWorkQueue, ClientsTakeTurnsEachInItsOwnOrderWithinABoundedRoom) {
    FairWorkQueue::Options options;
    options.threads = 1;
    options.maxQueued = 7;
    options.maxQueuedPerClient = 4;
    FairWorkQueue queue(options);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::mutex mutex;
    std::vector<std::string> order;
    std::latch done(7);
    auto note = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            done.count_down();
        };
    };
    std::promise<void> started;
    ASSERT_TRUE(queue.push("gate", [&] {
        started.set_value();
        gate.wait();
    }));
    // The gate must have left the waiting room before the pushes below: while waiting it counts
    // towards maxQueued, and b3 would be refused as the eighth.
    started.get_future().wait();
    for (const char* name : {"a1", "a2", "a3", "a4"}) ASSERT_TRUE(queue.push("a", note(name)));
    EXPECT_FALSE(queue.push("a", note("a5"))) << "past the client's room";
    for (const char* name : {"b1", "b2", "b3"}) ASSERT_TRUE(queue.push("b", note(name)));
    EXPECT_FALSE(queue.push("c", note("c1"))) << "past the room of all";
    open.set_value();
    done.wait();
    queue.stop();
    // Both clients start at the same use and a short task counts as 0.001 s, so after a1 client b
    // is behind, and after b1 they are level with a first in turn.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3", "a4"}));
    EXPECT_FALSE(queue.push("a", note("late")));
}

TEST(FairWorkQueue, OneClientLeavesAQuarterOfTheThreadsFree) {
    FairWorkQueue::Options options;
    options.threads = 4;
    FairWorkQueue queue(options);
    // 4 threads less a quarter, 4 / 4 = 1, gives 3.
    EXPECT_EQ(queue.options().maxRunningPerClient, 3u);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    // Counts starts and is never lowered, so it stays within 3 while the gate is shut and ends at
    // 6.
    std::atomic<int> running{0};
    std::latch done(6);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(queue.push("greedy", [&] {
            ++running;
            gate.wait();
            done.count_down();
        }));
    }
    std::promise<void> other;
    ASSERT_TRUE(queue.push("other", [&] { other.set_value(); }));
    // The fourth thread is free for the other client while the greedy one waits.
    other.get_future().wait();
    EXPECT_LE(running.load(), 3);
    open.set_value();
    done.wait();
    queue.stop();
    EXPECT_EQ(running.load(), 6);
}

TEST(FairWorkQueue, AClientOfCostlyTasksGetsNoMoreTimeThanOneOfCheapTasks) {
    FairWorkQueue::Options options;
    options.threads = 1;
    FairWorkQueue queue(options);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(queue.push("gate", [&] {
        started.set_value();
        gate.wait();
    }));
    started.get_future().wait();
    std::mutex mutex;
    std::vector<std::string> order;
    std::latch done(9);
    auto task = [&](std::string name, int milliseconds) {
        return [&, name, milliseconds] {
            // Sleeping takes hardly any processor time, but a client's use grows by elapsed time:
            // s1 adds about 0.06 s, while six cheap tasks add only about 0.006 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            std::lock_guard lock(mutex);
            order.push_back(name);
            done.count_down();
        };
    };
    for (const char* name : {"s1", "s2", "s3"}) ASSERT_TRUE(queue.push("costly", task(name, 60)));
    for (const char* name : {"q1", "q2", "q3", "q4", "q5", "q6"}) ASSERT_TRUE(queue.push("cheap", task(name, 0)));
    open.set_value();
    done.wait();
    queue.stop();
    // Turn by turn would have been s1 q1 s2 q2 s3 q3 ...; by time the cheap ones catch up first.
    EXPECT_EQ(order, (std::vector<std::string>{"s1", "q1", "q2", "q3", "q4", "q5", "q6", "s2", "s3"}));
}

// Keeps the processor busy for about this much of this thread's time.
void burn(double seconds) {
    timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    // Being volatile, it keeps the additions from being optimised away.
    volatile double sink = 0;
    do {
        for (int i = 0; i < 1000; ++i) sink = sink + 1.0;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while (static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9 <
             seconds);
}

TEST(FairWorkQueue, AClientOfTasksFarCostlierThanTheTypicalOneRunsOnOneThread) {
    FairWorkQueue::Options options;
    options.threads = 8;
    FairWorkQueue queue(options);
    // What the tasks typically cost, and what this client's cost: many cheap ones, a few
    // of 20 ms of processor time.
    {
        std::latch cheapDone(40);
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(queue.push("cheap", [&] { cheapDone.count_down(); }));
        cheapDone.wait();
        // A client with no finished task has no mean cost yet and may run 6 at once (8 less 2), so
        // this batch only teaches the queue its cost.
        std::latch costlyDone(4);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.push("costly", [&] {
            burn(0.02);
            costlyDone.count_down();
        }));
        costlyDone.wait();
    }
    std::atomic<int> running{0}, mostAtOnce{0};
    std::latch done(6 + 20);
    // Four tasks of 20 ms raise a tiny typical cost to roughly 0.6 ms, a ratio near 32; 6 / (32 *
    // 32) is below one, so the cap is 1.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(queue.push("costly", [&] {
            const int now = ++running;
            int seen = mostAtOnce;
            // A failed exchange reloads seen, so the loop ends once this count is stored or
            // another thread has stored one at least as high.
            while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
            }
            burn(0.02);
            --running;
            done.count_down();
        }));
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.push("cheap", [&] { done.count_down(); }));
    done.wait();
    queue.stop();
    EXPECT_EQ(mostAtOnce.load(), 1);
}

}  // namespace
}  // namespace kestrel
