/*
 * Runs the job runner with real threads and checks order, thread limits, the window ahead of a
 * slow job, failures and the empty run. Jobs record what they see in atomics, since several run at
 * once; the delivery callbacks fill plain vectors, which is enough because they run on the test's
 * own thread. Short sleeps and waits make jobs overlap and finish out of order.
 */
#include "app/ParallelRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/DeviceInfo.h"

namespace kestrel {
namespace {

TEST(ParallelRunner, DeliversInJobOrderOnTheCallingThreadWhileJobsRunAtOnce) {
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        const size_t jobs = 24;
        std::vector<int> results(jobs, -1);
        std::vector<size_t> delivered;
        std::atomic<int> running{0}, mostAtOnce{0};
        const auto caller = std::this_thread::get_id();
        ParallelRunner(threads).run(
            jobs,
            [&](size_t i) {
                const int now = ++running;
                int seen = mostAtOnce;
                // Raises the maximum without a lock: a failed exchange reloads `seen`, and the
                // loop ends once another thread has stored a value at least as high.
                while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
                }
                // Later jobs finish first, so that order must be restored.
                std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>((jobs - i) % 5) * 2));
                // Of the first five jobs, job 0 slept 8 ms (24 % 5 * 2) and job 4 not at all (20 %
                // 5 = 0).
                results[i] = static_cast<int>(i * i);
                --running;
            },
            [&](size_t i) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                EXPECT_EQ(results[i], static_cast<int>(i * i));
                delivered.push_back(i);
            });
        std::vector<size_t> expected(jobs);
        for (size_t i = 0; i < jobs; ++i) expected[i] = i;
        EXPECT_EQ(delivered, expected);
        EXPECT_LE(mostAtOnce.load(), static_cast<int>(threads));
        if (threads > 1) {
            EXPECT_GT(mostAtOnce.load(), 1);
        }
    }
}

TEST(ParallelRunner, StartsNoJobFartherAheadOfASlowOneThanAllowed) {
    const size_t jobs = 40, ahead = 5;
    std::atomic<size_t> finished{0}, furthestStarted{0};
    std::vector<size_t> furthestAtDelivery;
    ParallelRunner(3, ahead).run(
        jobs,
        [&](size_t i) {
            size_t seen = furthestStarted;
            while (i > seen && !furthestStarted.compare_exchange_weak(seen, i)) {
            }
            // The first job of each group of ten waits until the others ahead of it that
            // may start have finished; the free threads would run on meanwhile.
            if (i % 10 == 0) {
                while (finished.load() < std::min(i + ahead, jobs) - 1) std::this_thread::yield();
            }
            // Counted after the wait, so job 10 goes on once 14 jobs are finished: 0 to 9 and 11
            // to 14.
            ++finished;
        },
        [&](size_t) { furthestAtDelivery.push_back(furthestStarted.load()); });
    ASSERT_EQ(furthestAtDelivery.size(), jobs);
    // The window moves only after a delivery returns: while job 0 is being delivered, job 4 (0 + 5
    // - 1) is the furthest that can have started.
    for (size_t i = 0; i < jobs; ++i) EXPECT_LE(furthestAtDelivery[i], i + ahead - 1) << "at job " << i;
}

TEST(ParallelRunner, AFailingJobStopsTheRunAndIsRethrown) {
    std::atomic<size_t> started{0};
    std::vector<size_t> delivered;
    EXPECT_THROW(ParallelRunner(4).run(
                     1000,
                     [&](size_t i) {
                         ++started;
                         if (i == 5) throw std::runtime_error("job 5 failed");
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     [&](size_t i) { delivered.push_back(i); }),
                 std::runtime_error);
    // Jobs already under way still finish, so the exact count varies from run to run.
    EXPECT_LT(started.load(), 1000u);
    // Delivery is in order and job 5 never succeeds, so nothing from 5 on may appear; the stop may
    // also cut off some of jobs 0 to 4.
    for (size_t i : delivered) EXPECT_LT(i, 5u);
}

TEST(ParallelRunner, NoJobsAndDefaultThreads) {
    ParallelRunner runner;
    EXPECT_GE(runner.threads(), 1u);
    bool called = false;
    runner.run(0, [&](size_t) { called = true; }, [&](size_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ParallelRunner, ChoosesNoMoreThreadsThanTheMemoryHolds) {
    constexpr unsigned long long kGiB = 1ull << 30;
    struct Case {
        unsigned cores;
        unsigned long long available;
        unsigned threads;
    };
    // The last two cases are the edges: 0 cores count as one, and 0 bytes available means unknown,
    // so all 8 cores are used.
    for (const Case c : {Case{15, 64 * kGiB, 15}, Case{15, 6 * kGiB + 1, 6}, Case{15, kGiB / 2, 1}, Case{0, 8 * kGiB, 1},
                         Case{8, 0, 8}}) {
        EXPECT_EQ(ParallelRunner::threadsThatFit(c.cores, c.available, kGiB), c.threads) << c.cores << " " << c.available;
    }
    EXPECT_GT(DeviceInfo::availableMemory(), 0u);
}

}  // namespace
}  // namespace kestrel
