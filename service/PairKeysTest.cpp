#include "service/PairKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kestrel {
namespace {

// Moments of `codes` codes each, every third unit.
std::vector<IndexEntry> moments(unsigned seed, uint32_t units, unsigned codes) {
    std::mt19937 random(seed);
    std::vector<IndexEntry> entries;
    for (uint32_t time = 0; time < units; time += 3)
        for (unsigned i = 0; i < codes; ++i) entries.push_back({static_cast<uint32_t>(random()) & KeyRows::kCodeMask, time});
    return entries;
}

std::vector<Candidate> countAll(const PairKeys::Lookup& lookup, const std::vector<KeyPosting>& postings,
                                size_t shortlist = 200, size_t commonLimit = 1000, double runnerUpShare = 0.0) {
    PairKeys::Gathered gathered(lookup);
    for (const KeyPosting& posting : postings) gathered.add(posting.code, posting.track, posting.time);
    return PairKeys::candidates(lookup, std::move(gathered), 5, 1, shortlist, commonLimit, runnerUpShare);
}

TEST(PairKeys, AQueryFormsTheSongsOwnKeysShiftedByItsOffsetOneInKOfThem) {
    const std::vector<IndexEntry> song = moments(1, 3000, 8);
    const std::vector<IndexEntry> keys = PairKeys::of(song, 8);
    // 1,000 moments of 28 pairs each, one in 8 kept.
    EXPECT_NEAR(static_cast<double>(keys.size()), 3500.0, 300.0);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.code != y.code ? x.code < y.code : x.time < y.time;
    }));
    EXPECT_EQ(PairKeys::of(song, 1).size(), 28000u);
    // The same keys whatever the order of the entries, and for a query from 1200 on.
    std::vector<IndexEntry> shuffled = song;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2));
    EXPECT_EQ(PairKeys::of(shuffled, 8), keys);
    std::vector<IndexEntry> query;
    for (const IndexEntry& entry : song)
        if (entry.time >= 1200 && entry.time < 1600) query.push_back({entry.code, entry.time - 1200});
    const std::vector<IndexEntry> queryKeys = PairKeys::of(query, 8);
    ASSERT_FALSE(queryKeys.empty());
    for (const IndexEntry& key : queryKeys)
        EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), IndexEntry{key.code, key.time + 1200},
                                       [](const IndexEntry& x, const IndexEntry& y) {
                                           return x.code != y.code ? x.code < y.code : x.time < y.time;
                                       }));
    // A crowded moment pairs only some of its codes, the same ones whatever else is there.
    std::vector<IndexEntry> crowded;
    for (uint32_t code = 1; code <= 60; ++code) crowded.push_back({code * 7919, 5});
    EXPECT_EQ(PairKeys::of(crowded, 1).size(), PairKeys::kCodesPerTime * (PairKeys::kCodesPerTime - 1) / 2);
}

TEST(PairKeys, TheSongAndOffsetMostKeysAgreeOnWinWithinTheTolerance) {
    // Keys 10, 20, 30 at query times 0, 5, 9; song 7 has them 100 units later (one a unit
    // off), song 8 two of them at scattered offsets; key 40 is not the query's.
    PairKeys::Lookup lookup;
    lookup.keys = {{10, 0}, {20, 5}, {30, 9}};
    lookup.weights = {1.0f, 2.0f, 1.5f};
    const std::vector<Candidate> best =
        countAll(lookup, {{10, 7, 100}, {20, 7, 105}, {30, 7, 110}, {10, 8, 50}, {20, 8, 500}, {40, 8, 109}});
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best[0].trackId, 7);
    EXPECT_EQ(best[0].votes, 3);
    EXPECT_FLOAT_EQ(static_cast<float>(best[0].weight), 4.5f);
    EXPECT_TRUE(best[0].offset == 100 || best[0].offset == 101);
    EXPECT_EQ(best[1].trackId, 8);
    EXPECT_EQ(best[1].votes, 1);

    // A key that recurs in a song shares its weight among its times there: song 9's
    // passage repeated four times does not outvote song 7's one agreeing place.
    const std::vector<Candidate> repeated = countAll(
        lookup, {{10, 7, 100}, {20, 7, 105}, {30, 7, 109}, {10, 9, 300}, {10, 9, 600}, {10, 9, 900}, {10, 9, 1200},
                 {20, 9, 305}, {20, 9, 605}, {20, 9, 905}, {20, 9, 1205}});
    ASSERT_GE(repeated.size(), 2u);
    EXPECT_EQ(repeated[0].trackId, 7);
    // A pair key of more postings than the limit is not counted.
    const std::vector<Candidate> common = countAll(lookup, {{10, 7, 100}, {10, 8, 30}, {10, 9, 30}}, 200, 2);
    EXPECT_TRUE(common.empty());
}

TEST(PairKeys, ASongsNextOffsetNearlyAsVotedForFollowsTheBestOnes) {
    // Song 7 agrees at offset 100 on keys of weight 2 + 1.5 and at offset 400 on one of
    // weight 2: a noisy query keeps few keys, and the stray can be the right one.
    PairKeys::Lookup lookup;
    lookup.keys = {{10, 0}, {20, 5}, {30, 9}};
    lookup.weights = {2.0f, 2.0f, 1.5f};
    const std::vector<KeyPosting> postings = {{20, 7, 105}, {30, 7, 109}, {10, 7, 400}, {10, 8, 50}};
    struct Case {
        double share;
        size_t expected;  // candidates: songs 7 and 8, and 7's next offset when it is strong enough
    };
    for (const Case& c : {Case{0.0, 2}, Case{0.5, 3}, Case{0.6, 2}}) {
        SCOPED_TRACE(c.share);
        const std::vector<Candidate> found = countAll(lookup, postings, 200, 1000, c.share);
        ASSERT_EQ(found.size(), c.expected);
        EXPECT_EQ(found[0].trackId, 7);
        EXPECT_TRUE(found[0].offset == 100 || found[0].offset == 101);
        EXPECT_EQ(found[1].trackId, 8);
        if (c.expected == 3) {
            EXPECT_EQ(found[2].trackId, 7);
            EXPECT_EQ(found[2].offset, 400);
        }
    }
}

TEST(PairKeys, TheLookupFollowsTheRarestCodesWithinItsBudgetAndTheShortListKeepsTheSongsSharingMost) {
    // Code 10 has 3 postings, code 20 has 50, code 30 weighs nothing: a budget of 10 follows
    // code 10 only (at times of their own, they make no pairs).
    const PairKeys::Lookup rare = PairKeys::lookup({{10, 0}, {20, 1}, {30, 2}}, {1.0f, 1.0f, 0.0f}, {3, 50, 1}, 10);
    EXPECT_EQ(rare.codes, std::vector<uint32_t>{10});
    EXPECT_TRUE(rare.pairs.empty());
    EXPECT_TRUE(PairKeys::lookup({{10, 0}, {20, 0}}, {1.0f, 1.0f}, {3, 50}, 0).codes.empty());
    // A short list of two: song 3 shares one key only and is not counted.
    PairKeys::Lookup listed;
    listed.keys = {{10, 0}, {20, 4}};
    listed.weights = {1.0f, 1.0f};
    const std::vector<KeyPosting> postings = {{10, 1, 40}, {10, 2, 40}, {10, 3, 40}, {20, 1, 44}, {20, 2, 44}};
    PairKeys::Gathered gathered(listed);
    for (const KeyPosting& posting : postings) gathered.add(posting.code, posting.track, posting.time);
    const std::vector<Candidate> best = PairKeys::candidates(listed, std::move(gathered), 1, 0, 2, 1000);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].votes, 2);
    EXPECT_EQ(countAll(listed, postings, 2).size(), 3u);  // the short list is never shorter than the limit
}

}  // namespace
}  // namespace kestrel
