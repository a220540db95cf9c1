/*
 * Runs synthesised songs through the real fingerprinting and checks what QueryAnalysis recovers
 * from the codes alone. The reference onsets come straight from the detector, so the recovered
 * layout is compared with an independent source. Other tests feed it noise, lists with a broken
 * layout and a very long list, to check the coincidence thresholds, the fallback without onsets
 * and the limits.
 */
#include "service/QueryAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>

#include "codegen/SubbandAnalysis.h"
#include "codegen/WhitenedAnalysis.h"
#include "service/Matcher.h"
#include "tests/SongSynth.h"

namespace kestrel {
namespace {

// A code list together with the onset times that QueryAnalysis should recover from it.
struct Generated {
    std::vector<FPCode> codes;
    std::array<std::vector<uint32_t>, 8> firstOnsetTimes;  // every onset that starts a group
};

std::vector<FPCode> codesOf(const std::vector<float>& pcm) {
    WhitenedAnalysis whitened(pcm.data(), static_cast<unsigned int>(pcm.size()));
    Fingerprint fingerprint(&whitened.analysis(), 0);
    fingerprint.Compute();
    return fingerprint.getCodes();
}

// Calls the detector again after Compute, on the same fingerprint, to get onset times that do not
// pass through the code list.
Generated generate(unsigned seed) {
    const std::vector<float> pcm = test::synthSong(10.0, seed, 11025);
    WhitenedAnalysis whitened(pcm.data(), static_cast<unsigned int>(pcm.size()));
    Fingerprint fingerprint(&whitened.analysis(), 0);
    fingerprint.Compute();
    Generated result;
    result.codes = fingerprint.getCodes();
    OnsetMatrix onsets;
    unsigned int* raw = nullptr;
    fingerprint.detectOnsets(Fingerprint::kTargetGap, onsets, raw);
    // The count array comes back through raw; the unique_ptr takes it over so that it is released
    // with delete[].
    const std::unique_ptr<unsigned int[]> counts(raw);
    for (unsigned int b = 0; b < 8; ++b) {
        // An onset starts a group only if two more follow it: 5 onsets give starts 0, 1 and 2, and
        // fewer than 3 give none. Adding to a, rather than subtracting from the unsigned count,
        // avoids wrapping.
        for (unsigned int a = 0; a + 3 <= counts[b]; ++a)
            result.firstOnsetTimes[b].push_back(fingerprint.quantizeFrameTime(onsets(b, a)));
        auto& times = result.firstOnsetTimes[b];
        // Neighbouring onsets can quantize to the same time, and QueryAnalysis merges such repeats
        // as well.
        times.erase(std::unique(times.begin(), times.end()), times.end());
    }
    return result;
}

TEST(QueryAnalysis, RecoversEachBandsOnsetsFromTheCodeOrder) {
    for (unsigned seed : {3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        const Generated generated = generate(seed);
        ASSERT_GT(generated.codes.size(), 60u);
        const QueryAnalysis query(generated.codes);
        ASSERT_TRUE(query.hasLayout());
        size_t bandsWithOnsets = 0;
        for (unsigned int b = 0; b < 8; ++b) {
            EXPECT_EQ(query.onsets()[b], generated.firstOnsetTimes[b]) << "band " << b;
            EXPECT_EQ(query.onsetWeights()[b].size(), query.onsets()[b].size());
            bandsWithOnsets += !query.onsets()[b].empty();
        }
        // Two empty bands also compare equal, so the loop above proves something only if enough
        // bands have onsets.
        EXPECT_GE(bandsWithOnsets, 4u);
    }
}

TEST(QueryAnalysis, TellsBandsThatHearOnlyNoiseFromBandsThatHearTheMusic) {
    // The song as it is, and through a phone: its band ends at 3.4 kHz, and the room's
    // noise is all the upper bands hear. A song's events sound in many bands at once.
    for (unsigned seed : {3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        const std::vector<float> song = test::synthSong(10.0, seed, 11025);
        std::vector<float> phone(song.size());
        // Eight first-order low-passes at 1.5 kHz: little of the song is left above 3.4 kHz.
        std::array<float, 8> state{};
        // One-pole smoothing factor: 1 - exp(-0.855), about 0.575.
        const float a = 1.0f - std::exp(-2.0f * 3.14159265f * 1500.0f / 11025.0f);
        std::mt19937 random(seed);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        for (size_t i = 0; i < song.size(); ++i) {
            float v = song[i];
            // Each stage's output is the next one's input, and state carries over from sample to
            // sample.
            for (float& s : state) v = s += a * (v - s);
            phone[i] = v + noise(random);
        }
        // 0x1F sets bits 0 to 4, so the onsets being judged are those of bands 5, 6 and 7.
        const double heard = QueryAnalysis(codesOf(song)).coincidenceOutside(0x1F);
        const double unheard = QueryAnalysis(codesOf(phone)).coincidenceOutside(0x1F);
        EXPECT_GT(heard, MatcherTuning{}.heardCoincidence);
        EXPECT_LE(unheard, MatcherTuning{}.heardCoincidence);
        // Over all bands at once: the song's stretches against noise alone.
        std::vector<float> noiseOnly(song.size());
        for (float& v : noiseOnly) v = noise(random);
        const QueryAnalysis music(codesOf(song)), hiss(codesOf(noiseOnly));
        // The range is half open, so + 1 takes in the last entry time. With too few onsets the
        // result would be infinite, and the noise check below would fail.
        EXPECT_GT(music.coincidenceWithin(0, music.lastTime() + 1), MatcherTuning{}.heardCoincidence);
        EXPECT_LE(hiss.coincidenceWithin(0, hiss.lastTime() + 1), MatcherTuning{}.heardCoincidence);
    }
}

TEST(QueryAnalysis, DropsPlaceholdersAndRepeats) {
    const Generated generated = generate(6);
    std::vector<FPCode> doubled = generated.codes;
    const QueryAnalysis query(doubled);
    for (const IndexEntry& entry : query.entries()) {
        for (unsigned int b = 0; b < 8; ++b) EXPECT_NE(static_cast<int>(entry.code), QueryAnalysis::placeholderCode(b));
    }
    EXPECT_TRUE(std::is_sorted(query.entries().begin(), query.entries().end(),
                               [](const IndexEntry& x, const IndexEntry& y) {
                                   return x.code != y.code ? x.code < y.code : x.time < y.time;
                               }));
    // Entries are sorted by code and time, so a repeat could only sit next to its twin.
    EXPECT_EQ(std::adjacent_find(query.entries().begin(), query.entries().end()), query.entries().end());
    // Literal values, because the table is computed from the gap hash itself: a change in that
    // hash shows up here.
    EXPECT_EQ(QueryAnalysis::placeholderCode(0), 0xB2E4C);
    EXPECT_EQ(QueryAnalysis::placeholderCode(7), 0xC5928);
}

TEST(QueryAnalysis, ListsThatAreNotTheGeneratorsGiveCodesButNoOnsets) {
    const Generated generated = generate(7);
    std::vector<FPCode> shuffled = generated.codes;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
    // One code short, so the length is no longer a multiple of six.
    std::vector<FPCode> cut(generated.codes.begin(), generated.codes.end() - 1);
    std::vector<FPCode> noPlaceholders;
    // Ten groups of six, each with one shared time (0 to 9): the shape is right, but no group
    // closes a band, so all stay pending.
    for (int i = 0; i < 60; ++i) noPlaceholders.push_back(FPCode(static_cast<unsigned>(i / 6), 1000 + i));
    const std::vector<std::vector<FPCode>> lists = {shuffled, cut, noPlaceholders, {}, {FPCode(0, 5)}};
    for (size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(i);
        const QueryAnalysis query(lists[i]);
        EXPECT_FALSE(query.hasLayout());
        EXPECT_EQ(query.onsetCount(), 0u);
    }
    // Losing the layout costs only the onsets; the codes can still be matched.
    EXPECT_FALSE(QueryAnalysis(shuffled).entries().empty());
}

TEST(QueryAnalysis, BoundsWhatAHugeQueryCanCost) {
    // What the largest code string the service inflates could hold: 100,000 codes, in
    // the generator's layout, reaching far beyond any excerpt's length.
    std::vector<FPCode> codes;
    // 16,666 groups spread evenly over 8 bands: groups 0 to 2083 are band 0, and 2083 closes it
    // because 2084 * 8 / 16666 is already 1.
    for (unsigned int g = 0; g < 100000 / 6; ++g) {
        const unsigned int band = g * 8 / (100000 / 6);
        const bool last = (g + 1) * 8 / (100000 / 6) != band;
        for (int k = 0; k < 6; ++k) {
            // An odd multiplier modulo 2^20 maps different positions to different codes, so
            // removing repeats does not shrink the list.
            const int code = last && k > 0 ? QueryAnalysis::placeholderCode(band)
                                           : static_cast<int>((g * 6 + static_cast<unsigned>(k)) * 40503u & 0xFFFFFu);
            // Seven units per group: group 372 falls at 2604, the last one within kLatestTime, and
            // the final group beyond 116,000.
            codes.push_back(FPCode(g * 7, code));
        }
    }
    const QueryAnalysis query(codes);
    EXPECT_LE(query.entries().size(), QueryAnalysis::kMostEntries);
    for (const IndexEntry& entry : query.entries()) EXPECT_LE(entry.time, QueryAnalysis::kLatestTime);
    for (const auto& times : query.onsets()) {
        if (!times.empty()) {
            EXPECT_LE(times.back(), QueryAnalysis::kLatestTime);
        }
    }
}

}  // namespace
}  // namespace kestrel
