/*
 * Checks that a song comes back from its parts unchanged, that a range with wanted codes gives
 * just the matching entries, and that damaged bytes and unusable indexes raise errors. The songs
 * come from seeded random numbers, so a failure repeats. Expected results are picked from the
 * index by plain loops that share no code with the reader.
 */
#include "service/TrackParts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "service/TrackDataCoding.h"

namespace kestrel {
namespace {

// A song of moments of 1-20 codes, some of 24 bits when `wide`, and onsets with large
// window numbers; in time order as a catalog stores them (codes within a moment unsorted).
TrackIndex song(unsigned seed, bool wide) {
    // The draws within an onset stand in a braced list, which C++ evaluates left to right, so a
    // seed gives the same song with any compiler.
    std::mt19937 random(seed);
    TrackIndex index;
    // Time moves on by 1 to 4, so each pass makes one moment. Wide codes appear only in moments of
    // four codes or more, so in a wide song cut into one-unit parts some parts can still be packed
    // at 20 bits.
    for (uint32_t time = random() % 3; time < 3000; time += 1 + random() % 4)
        for (unsigned i = 0, n = 1 + random() % 20; i < n; ++i)
            index.entries.push_back(
                {static_cast<uint32_t>(wide && i % 7 == 3 ? (1u << 24) - 1 - random() % 9 : random() % (1u << 20)), time});
    // The code is the largest that fits 20 bits, which tests the edge of the narrow width.
    index.entries.push_back({(1u << 20) - 1, 90000});  // a long silence before the last moment
    for (uint32_t time = 0; time < 3100; time += 1 + random() % 30)
        index.onsets.push_back({time, static_cast<uint8_t>(random() % 8), random() % 2 == 0,
                                static_cast<uint32_t>(random() % 100000), static_cast<uint32_t>(random() % 300)});
    return index;
}

TEST(TrackParts, EveryWidthGivesBackTheSongAndAnyRangeOfItsWantedCodes) {
    for (bool wide : {false, true}) {
        const TrackIndex index = song(wide ? 2 : 1, wide);
        std::vector<uint32_t> some;
        for (size_t e = 0; e < index.entries.size(); e += 5) some.push_back(index.entries[e].code);
        some.push_back(12345);  // a code the song lacks
        const CodeSet wanted(some);
        // One unit puts each time in a part of its own; 1 << 20 units put the whole song, even the
        // moment at 90000, in part 0.
        for (uint32_t units : {1u, 7u, 128u, 1u << 20}) {
            SCOPED_TRACE(testing::Message() << "wide " << wide << ", units " << units);
            const std::vector<TrackParts::Part> parts = TrackParts::split(index, units);
            TrackIndex whole;
            for (size_t p = 0; p < parts.size(); ++p) {
                if (p) {
                    EXPECT_GT(parts[p].number, parts[p - 1].number);
                }
                TrackParts::read(parts[p].bytes, whole.entries, whole.onsets);
            }
            // Equality covers the order too, so the parts must join up without any sorting.
            EXPECT_EQ(whole.entries, index.entries);
            EXPECT_EQ(whole.onsets, index.onsets);
            // A range that starts and ends inside parts, as verification asks.
            const uint32_t from = 1001, to = 1703;
            std::vector<IndexEntry> entries, expected;
            std::vector<OnsetMark> onsets, expectedOnsets;
            // `to` is exclusive, hence to - 1. With 128 units these are parts 7 to 13, covering
            // times 896 to 1791, so both the first and the last must be trimmed by read.
            for (const TrackParts::Part& part : parts)
                if (part.number >= from / units && part.number <= (to - 1) / units)
                    TrackParts::read(part.bytes, from, to, &wanted, entries, onsets);
            for (const IndexEntry& entry : index.entries)
                if (entry.time >= from && entry.time < to && std::count(some.begin(), some.end(), entry.code))
                    expected.push_back(entry);
            for (const OnsetMark& onset : index.onsets)
                if (onset.time >= from && onset.time < to) expectedOnsets.push_back(onset);
            EXPECT_EQ(entries, expected);
            EXPECT_EQ(onsets, expectedOnsets);
        }
    }
}

TEST(TrackParts, DamagedBytesAreRefusedAndBadIndexesAreNotStored) {
    const TrackIndex index = song(3, true);
    // All times are below 1 << 20, so the first part is the whole song.
    const std::string bytes = TrackParts::split(index, 1u << 20).front().bytes;
    std::vector<IndexEntry> entries;
    std::vector<OnsetMark> onsets;
    // Cut anywhere, or of another kind: an error, never a crash or a made-up song.
    for (size_t length = 0; length < bytes.size(); length += 1 + length / 50) {
        // Lengths up to 50 are tried one by one, then in steps of about a fiftieth.
        entries.clear();
        onsets.clear();
        try {
            TrackParts::read(std::string_view(bytes).substr(0, length), entries, onsets);
            // A cut that falls just between two onsets leaves a well-formed part, so no error is
            // due, but something must be missing from the result.
            EXPECT_LT(entries.size() + onsets.size(), index.entries.size() + index.onsets.size()) << length;
        } catch (const DamagedTrackData&) {
        }
    }
    // Width 21 is neither 20 nor 24. The length is given because the zero byte would otherwise end
    // the string.
    EXPECT_THROW(TrackParts::read(std::string("\x15\x00", 2), entries, onsets), DamagedTrackData);
    // Width 20, a section of two bytes, then a time difference of 0 and a count of 0.
    EXPECT_THROW(TrackParts::read(std::string("\x14\x02\x00\x00", 4), entries, onsets), DamagedTrackData);  // a moment of no codes

    TrackIndex unsorted;
    unsorted.entries = {{1, 5}, {2, 4}};
    EXPECT_THROW(TrackParts::split(unsorted, 128), std::invalid_argument);
    TrackIndex tooWide;
    // The smallest code that needs 25 bits.
    tooWide.entries = {{1u << 24, 0}};
    EXPECT_THROW(TrackParts::split(tooWide, 128), std::invalid_argument);
    EXPECT_THROW(TrackParts::split(index, 0), std::invalid_argument);
}

}  // namespace
}  // namespace kestrel
