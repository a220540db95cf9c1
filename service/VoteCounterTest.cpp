#include "service/VoteCounter.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(VoteCounter, TheSongAndOffsetMostCodesAgreeOnWinWithinTheTolerance) {
    // Query codes 10, 20, 30 at times 0, 5, 9; song 7 has them 100 units later (one a unit
    // off), song 8 has two of them at scattered offsets.
    const std::vector<IndexEntry> query = {{10, 0}, {20, 5}, {30, 9}, {40, 9}};
    const std::vector<float> weights = {1.0f, 2.0f, 1.5f, 0.0f};
    VoteCounter counter(query, weights, {2, 2, 1, 1}, 1000, 1, 200);
    EXPECT_EQ(counter.codes(), (std::vector<uint32_t>{10, 20, 30}));  // weight 0: not looked up
    counter.add(10, 7, 100);
    counter.add(20, 7, 105);
    counter.add(30, 7, 110);
    counter.add(10, 8, 50);
    counter.add(20, 8, 500);
    counter.add(40, 8, 109);  // not a looked-up code
    const std::vector<Candidate> best = counter.best(5);
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best[0].trackId, 7);
    EXPECT_EQ(best[0].votes, 3);
    EXPECT_FLOAT_EQ(static_cast<float>(best[0].weight), 4.5f);
    EXPECT_TRUE(best[0].offset == 100 || best[0].offset == 101);
    EXPECT_EQ(best[1].trackId, 8);
    EXPECT_EQ(best[1].votes, 1);
    EXPECT_EQ(counter.best(1).size(), 1u);
}

TEST(VoteCounter, TheBudgetFollowsTheRarestCodesAndTheShortListKeepsTheSongsSharingMost) {
    // Code 10 has 3 postings, code 20 has 50: a budget of 10 follows code 10 only.
    VoteCounter rare({{10, 0}, {20, 0}}, {1.0f, 1.0f}, {3, 50}, 10, 0, 200);
    EXPECT_EQ(rare.codes(), std::vector<uint32_t>{10});
    // A short list of two: song 3 shares one code only and is not counted.
    VoteCounter listed({{10, 0}, {20, 4}}, {1.0f, 1.0f}, {3, 2}, 100, 0, 2);
    for (int64_t track : {1, 2, 3}) listed.add(10, track, 40);
    for (int64_t track : {1, 2}) listed.add(20, track, 44);
    const std::vector<Candidate> best = listed.best(1);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].votes, 2);
    EXPECT_EQ(listed.best(5).size(), 3u);  // the short list is never shorter than the limit
}

}  // namespace
}  // namespace kestrel
