#include "service/PairKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codegen/Fingerprint.h"

namespace kestrel {
namespace {

std::vector<Candidate> countAll(const PairKeys::Lookup& lookup, const std::vector<KeyPosting>& postings,
                                size_t shortlist = 200, size_t commonLimit = 1000, double runnerUpShare = 0.0) {
    PairKeys::Gathered gathered(lookup);
    for (const KeyPosting& posting : postings) gathered.add(posting.code, posting.track, posting.time);
    return PairKeys::candidates(lookup, std::move(gathered), 5, 1, shortlist, commonLimit, runnerUpShare);
}

// The generator's codes of onsets at these frames in `band`, as (code, time) entries.
std::vector<IndexEntry> codesOf(const std::vector<unsigned int>& frames, unsigned int band,
                                Fingerprint::TriplesPastTheEnd pastTheEnd = Fingerprint::TriplesPastTheEnd::Skipped) {
    const Fingerprint timing{nullptr, 0};
    std::vector<FPCode> codes;
    timing.HashBand(frames.data(), frames.size(), band, pastTheEnd, codes);
    std::vector<IndexEntry> entries;
    for (const FPCode& code : codes) entries.push_back({static_cast<uint32_t>(code.code) & KeyRows::kCodeMask, code.frame});
    return entries;
}

// Onsets every 40 to 159 frames from `first` on.
std::vector<unsigned int> onsetFrames(unsigned seed, unsigned int first, size_t count) {
    std::mt19937 random(seed);
    std::vector<unsigned int> frames;
    for (unsigned int frame = first; frames.size() < count; frame += 40 + random() % 120) frames.push_back(frame);
    return frames;
}

bool byKey(const IndexEntry& x, const IndexEntry& y) { return x.code != y.code ? x.code < y.code : x.time < y.time; }

std::vector<IndexEntry> joined(std::vector<IndexEntry> a, const std::vector<IndexEntry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PairKeys, EachOnsetPairsItsOwnCodesWhatHappensInOtherBands) {
    const std::vector<unsigned int> low = onsetFrames(1, 0, 400), high = onsetFrames(2, 0, 400);
    const std::vector<IndexEntry> lowCodes = codesOf(low, 1);
    const std::vector<IndexEntry> keys = PairKeys::of(lowCodes);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), byKey));
    // Four pairs an onset with four onsets after it, of its triples of one first gap (and
    // a few of codes whose other preimage shares a first gap there).
    const size_t expected = 4 * (low.size() - 4) + 1;
    EXPECT_GE(keys.size(), expected);
    EXPECT_LE(keys.size(), expected + expected / 50);
    std::vector<IndexEntry> shuffled = lowCodes;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    EXPECT_EQ(PairKeys::of(shuffled), keys);
    // Another band's onsets, some at the same times, add their own keys and take none away.
    const std::vector<IndexEntry> both = PairKeys::of(joined(lowCodes, codesOf(high, 6)));
    EXPECT_TRUE(std::includes(both.begin(), both.end(), keys.begin(), keys.end(), byKey));
    EXPECT_GE(both.size(), keys.size() + PairKeys::of(codesOf(high, 6)).size());
}

TEST(PairKeys, AnExcerptsGeneratorFormsTheSongsKeysAtItsOffsetAndALostOnsetCostsOnlyItsNeighbours) {
    const std::vector<unsigned int> song = onsetFrames(4, 0, 600);
    const std::vector<IndexEntry> keys = PairKeys::of(codesOf(song, 2));
    // A client's excerpt from the 200th onset on (its codes as the client sends them,
    // placeholders included), timed from its own start.
    const unsigned int start = song[200];
    std::vector<unsigned int> excerpt;
    for (size_t i = 200; i < 300; ++i) excerpt.push_back(song[i] - start);
    const std::vector<IndexEntry> sent = codesOf(excerpt, 2, Fingerprint::TriplesPastTheEnd::ZeroGaps);
    const uint32_t offset = codesOf({start, start + 50, start + 100}, 2)[0].time;
    // Times are rounded from the song's start, so a key may fall a unit off.
    auto inSong = [&](const IndexEntry& key) {
        for (uint32_t time = key.time + offset - 1; time <= key.time + offset + 1; ++time)
            if (std::binary_search(keys.begin(), keys.end(), IndexEntry{key.code, time}, byKey)) return true;
        return false;
    };
    const std::vector<IndexEntry> queryKeys = PairKeys::of(sent);
    EXPECT_GE(queryKeys.size(), 4u * (excerpt.size() - 4) + 1u);
    EXPECT_TRUE(std::all_of(queryKeys.begin(), queryKeys.end(), inSong));
    // Noise hides the excerpt's 50th onset: the keys of every onset it was not among the
    // next four of stay the song's.
    std::vector<unsigned int> noisy = excerpt;
    noisy.erase(noisy.begin() + 50);
    const std::vector<IndexEntry> noisyKeys = PairKeys::of(codesOf(noisy, 2, Fingerprint::TriplesPastTheEnd::ZeroGaps));
    const size_t kept = static_cast<size_t>(std::count_if(noisyKeys.begin(), noisyKeys.end(), inSong));
    EXPECT_GE(kept, queryKeys.size() - 4 * 5);
}

TEST(PairKeys, GapsPastTheKnownPreimagesGiveNoKeysAndACrowdedOnsetPairsSomeOfItsCodes) {
    // Onsets 6 s apart: gaps of more than 256 units.
    EXPECT_TRUE(PairKeys::of(codesOf({0, 2100, 4200, 6300, 8400}, 3)).empty());
    // Thirty codes of one band, time and first gap (restart windows that each heard other
    // onsets after it): pairs of some of them only.
    std::vector<IndexEntry> crowded;
    for (uint32_t q2 = 1; q2 <= 30; ++q2)
        crowded.push_back({static_cast<uint32_t>(Fingerprint::hashGaps(9, q2, 4)) & KeyRows::kCodeMask, 77});
    const std::vector<IndexEntry> keys = PairKeys::of(crowded);
    EXPECT_EQ(keys.size(), PairKeys::kCodesPerOnset * (PairKeys::kCodesPerOnset - 1) / 2);
    std::reverse(crowded.begin(), crowded.end());
    EXPECT_EQ(PairKeys::of(crowded), keys);
    // Kept one in K by the pair's hash, the same ones on both sides.
    const std::vector<IndexEntry> few = PairKeys::of(crowded, 4);
    EXPECT_TRUE(std::includes(keys.begin(), keys.end(), few.begin(), few.end(), byKey));
    EXPECT_NEAR(static_cast<double>(few.size()), keys.size() / 4.0, keys.size() / 8.0);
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
