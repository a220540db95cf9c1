#include "platform/FairWorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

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
    started.get_future().wait();
    for (const char* name : {"a1", "a2", "a3", "a4"}) ASSERT_TRUE(queue.push("a", note(name)));
    EXPECT_FALSE(queue.push("a", note("a5"))) << "past the client's room";
    for (const char* name : {"b1", "b2", "b3"}) ASSERT_TRUE(queue.push("b", note(name)));
    EXPECT_FALSE(queue.push("c", note("c1"))) << "past the room of all";
    open.set_value();
    done.wait();
    queue.stop();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3", "a4"}));
    EXPECT_FALSE(queue.push("a", note("late")));
}

TEST(FairWorkQueue, OneClientLeavesAQuarterOfTheThreadsFree) {
    FairWorkQueue::Options options;
    options.threads = 4;
    FairWorkQueue queue(options);
    EXPECT_EQ(queue.options().maxRunningPerClient, 3u);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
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

}  // namespace
}  // namespace kestrel
