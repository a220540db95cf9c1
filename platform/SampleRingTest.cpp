/*
 * Checks the ring first step by step on one thread, for whole frames and the wrap at the end of
 * the storage, then with two threads running at full speed.
 */
#include "platform/SampleRing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrel {
namespace {

TEST(SampleRingTest, AFullRingTakesOnlyWholeFramesAndGivesThemBackInOrder) {
    // Six is rounded up to eight, so after the first six samples there is room for two.
    SampleRing ring(6);
    ASSERT_EQ(ring.capacity(), 8u);
    const std::vector<int16_t> five{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(ring.push(five.data(), 6, 2), 6u);
    EXPECT_EQ(ring.push(five.data() + 6, 4, 2), 2u) << "only one more stereo frame fits";
    std::vector<int16_t> out(8);
    EXPECT_EQ(ring.pop(out.data(), 8), 8u);
    EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ring.pop(out.data(), 8), 0u);
    // Across the end of the storage.
    EXPECT_EQ(ring.push(five.data(), 6, 2), 6u);
    EXPECT_EQ(ring.pop(out.data(), 4), 4u);
    // The first eight samples moved both counters to 8. The next six filled slots 0 to 5, so these
    // four land in 6, 7, 0 and 1.
    EXPECT_EQ(ring.push(five.data() + 6, 4, 2), 4u);
    EXPECT_EQ(ring.available(), 6u);
    out.assign(6, 0);
    EXPECT_EQ(ring.pop(out.data(), 6), 6u);
    EXPECT_EQ(out, (std::vector<int16_t>{5, 6, 7, 8, 9, 10}));
}

TEST(SampleRingTest, OneProducerAndOneConsumerLoseAndReorderNothing) {
    SampleRing ring(1024);
    // More than 16 bits can count, so the values repeat; both sides apply the same cast and still
    // agree.
    constexpr int kTotal = 2'000'000;
    std::thread producer([&ring] {
        std::vector<int16_t> block(300);
        int next = 0;
        while (next < kTotal) {
            const size_t n = std::min<size_t>(block.size(), size_t(kTotal - next));
            for (size_t i = 0; i < n; ++i) block[i] = static_cast<int16_t>(next + int(i));
            // push() may take part of the block or nothing when the ring is full, so the rest is
            // offered again until all is in.
            size_t done = 0;
            while (done < n) done += ring.push(block.data() + done, n - done);
            next += int(n);
        }
    });
    // Neither 257 nor 300 divides 1024, so the blocks meet the end of the storage at changing
    // offsets.
    std::vector<int16_t> block(257);
    int expected = 0;
    size_t wrong = 0;
    while (expected < kTotal) {
        const size_t n = ring.pop(block.data(), block.size());
        for (size_t i = 0; i < n; ++i) wrong += block[i] != static_cast<int16_t>(expected++);
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrel
