/*
 * Checks the hashing, the quantisers and the path from onsets to codes against fixed values,
 * integer arithmetic and a second walk over the same onsets. Tests that need energies build an
 * Analysed from samples; the one for a single band passes bare frame numbers instead. Expected
 * codes are rebuilt with hashGaps and the quantisers, which are pinned by constants in tests of
 * their own.
 */
#include "codegen/Fingerprint.h"

#include <gtest/gtest.h>

#include <boost/numeric/ublas/exception.hpp>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "codegen/AudioBufferInput.h"
#include "codegen/TestSignals.h"
#include "codegen/Whitening.h"

namespace kestrel {
namespace {

// A subband analysis of the given samples, computed, ready for a Fingerprint.
struct Analysed {
    explicit Analysed(const std::vector<float>& samples) {
        input.LoadBuffer(samples.data(), static_cast<unsigned int>(samples.size()));
        analysis = std::make_unique<SubbandAnalysis>(&input);
        analysis->Compute();
    }
    // Members are destroyed in reverse order, so the analysis goes before the input whose address
    // it was given.
    AudioBufferInput input;
    std::unique_ptr<SubbandAnalysis> analysis;
};

TEST(Fingerprint, CodesOfKnownKeys) {
    // Eight keys that differ only in the band byte; a changed seed, byte order or mask shows up
    // here.
    const int gapPairZero[8] = {0xB2E4C, 0x104BB, 0xDD8BF, 0xFA86F, 0xACC02, 0xB85FE, 0x64B36, 0xC5928};
    for (unsigned int band = 0; band < 8; ++band) EXPECT_EQ(Fingerprint::hashGaps(0, 0, band), gapPairZero[band]);
    EXPECT_EQ(Fingerprint::hashGaps(1, 2, 3), 0xC2048);
    EXPECT_EQ(Fingerprint::hashGaps(43, 12, 7), 0xCADC9);
}

TEST(Fingerprint, Quantisers) {
    // The samples do not matter, as the quantisers read only the start offset.
    Analysed none(std::vector<float>(200, 0.0f));
    const Fingerprint atStart(none.analysis.get(), 0);
    const Fingerprint tenSecondsIn(none.analysis.get(), 10);
    struct Case {
        unsigned int frame, units;
    };
    // Frames 7 and 8 lie on both sides of a step: 20.3 ms is below one 23 ms unit, 23.2 ms is just
    // past it.
    for (const Case c : {Case{0, 0}, Case{7, 0}, Case{8, 1}, Case{15, 1}, Case{344, 43}, Case{345, 43},
                         Case{1000, 126}}) {
        EXPECT_EQ(atStart.quantizeFrameTime(c.frame), c.units) << c.frame;
        EXPECT_EQ(atStart.quantizeFrameDelta(c.frame), c.units) << c.frame;
    }
    // 10000 ms / 23 = 434.8, cut to 434.
    EXPECT_EQ(tenSecondsIn.quantizeFrameTime(0), 434u);
    EXPECT_EQ(tenSecondsIn.quantizeFrameTime(344), 478u);
    EXPECT_EQ(tenSecondsIn.quantizeFrameDelta(344), 43u);  // the offset never enters a gap
    for (unsigned int d = 0; d < 400000; d += 7) {
        // A frame lasts 32 / 11025 s, so d frames are 32000 d / (11025 * 23) units; the product
        // outgrows 32 bits, hence the ull.
        const auto exact = static_cast<unsigned int>(32000ull * d / 253575ull);
        ASSERT_EQ(atStart.quantizeFrameDelta(d), exact) << d;
        // The divisor makes the 125 units a frame come out slightly high. Rounding to nearest goes
        // wrong once that excess reaches a half, flooring only once it reaches a whole, so times
        // are compared over a shorter range than gaps.
        if (d <= 220530) {
            ASSERT_EQ(atStart.quantizeFrameTime(d), exact) << d;
        }
    }
}

TEST(Fingerprint, TooFewSubbandFramesRaiseTheMatrixSizeError) {
    // (135 - 127) / 8 = 1 and (158 - 127) / 8 = 3, one short of the four subband frames of a hop.
    for (size_t samples : {135u, 143u, 151u, 158u}) {  // one to three subband frames
        Analysed tiny(test::noise(samples));
        Fingerprint fingerprint(tiny.analysis.get(), 0);
        OnsetMatrix onsets;
        unsigned int* counts = nullptr;
        EXPECT_THROW(fingerprint.detectOnsets(345, onsets, counts), boost::numeric::ublas::bad_size);
        // Still null, as the throw comes before the array is allocated.
        EXPECT_EQ(counts, nullptr);
        // uBLAS derives bad_size from std::domain_error, so this is the same error caught by its
        // base.
        EXPECT_THROW(fingerprint.Compute(), std::domain_error);
    }
    // 191 samples make 8 subband frames and so 8 / 4 - 1 = 1 detection frame; an onset needs a
    // frame above the threshold and a later one that is not.
    Analysed eightFrames(test::noise(127 + 8 * 8));
    Fingerprint fingerprint(eightFrames.analysis.get(), 0);
    OnsetMatrix onsets;
    unsigned int* counts = nullptr;
    EXPECT_EQ(fingerprint.detectOnsets(345, onsets, counts), 0);
    delete[] counts;
}

TEST(Fingerprint, CodesFollowTheOnsetsBandByBand) {
    Analysed music(test::music(15.0));
    Fingerprint fingerprint(music.analysis.get(), 0);
    OnsetMatrix onsets;
    unsigned int* rawCounts = nullptr;
    const int total = fingerprint.detectOnsets(Fingerprint::kTargetGap, onsets, rawCounts);
    // Owns the array from here on, so a failing ASSERT, which returns at once, still frees it.
    const std::unique_ptr<unsigned int[]> counts(rawCounts);
    fingerprint.Compute();
    const std::vector<FPCode>& codes = fingerprint.getCodes();

    int sum = 0;
    size_t expectedCodes = 0;
    for (unsigned int b = 0; b < 8; ++b) {
        sum += static_cast<int>(counts[b]);
        for (unsigned int i = 1; i < counts[b]; ++i) {
            EXPECT_GE(onsets(b, i) - onsets(b, i - 1), 128u) << "band " << b;  // dead time
        }
        // The guard also keeps the unsigned counts[b] - 2 from wrapping.
        if (counts[b] >= 3) expectedCodes += 6 * (counts[b] - 2);
    }
    EXPECT_EQ(sum, total);
    ASSERT_EQ(codes.size(), expectedCodes);
    // Without any codes the walk below would check nothing.
    ASSERT_GT(codes.size(), 0u);

    // Walk the list: per band, six codes per first onset; the last two first onsets
    // carry the (0, 0) placeholders of the triples they cannot form.
    size_t index = 0;
    for (unsigned int b = 0; b < 8; ++b) {
        if (counts[b] < 3) continue;
        const int zero = Fingerprint::hashGaps(0, 0, b);
        for (unsigned int a = 0; a + 3 <= counts[b]; ++a) {
            const unsigned int time = fingerprint.quantizeFrameTime(onsets(b, a));
            // Five onsets left form all six triples, four form three, and three form one.
            const unsigned int formed = a + 5 <= counts[b] ? 6 : (a + 4 <= counts[b] ? 3 : 1);
            const unsigned int q1 = fingerprint.quantizeFrameDelta(onsets(b, a + 1) - onsets(b, a));
            const unsigned int q2 = fingerprint.quantizeFrameDelta(onsets(b, a + 2) - onsets(b, a + 1));
            // The first code of each six is the triple {0, 1, 2}, which is formed whenever three
            // onsets remain.
            EXPECT_EQ(codes[index].code, Fingerprint::hashGaps(q1, q2, b));
            for (unsigned int k = 0; k < 6; ++k, ++index) {
                EXPECT_EQ(codes[index].frame, time);
                EXPECT_GE(codes[index].code, 0);
                EXPECT_LE(codes[index].code, 0xFFFFF);
                if (k >= formed) {
                    EXPECT_EQ(codes[index].code, zero) << "band " << b << " onset " << a;
                }
            }
        }
    }
}

// One band's codes: six per first onset in the generator's order; a triple past the
// band's last onset is the gap pair (0, 0) for the generator and left out for a catalog.
TEST(Fingerprint, HashesOneBandsTriples) {
    const unsigned int frames[] = {10, 150, 400, 700, 1000, 1500, 2100};
    // Written out again, so that a changed order in the table under test is noticed.
    const unsigned int triples[6][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {0, 1, 4}, {0, 2, 4}, {0, 3, 4}};
    // HashBand does not touch the analysis, so null will do.
    const Fingerprint timing(nullptr, 10);
    const unsigned int band = 5;
    for (size_t count = 0; count <= std::size(frames); ++count) {
        SCOPED_TRACE(testing::Message() << count << " onsets");
        // One code is already in place, to show that HashBand appends and does not clear.
        std::vector<FPCode> padded{FPCode(1, 2)}, skipped;
        timing.HashBand(frames, count, band, Fingerprint::TriplesPastTheEnd::ZeroGaps, padded);
        timing.HashBand(frames, count, band, Fingerprint::TriplesPastTheEnd::Skipped, skipped);
        ASSERT_EQ(padded.size(), 1 + (count >= 3 ? 6 * (count - 2) : 0)) << "appended after what was there";
        EXPECT_EQ(padded[0].frame, 1u);

        std::vector<FPCode> formed;
        for (size_t a = 0; a + 3 <= count; ++a) {
            for (size_t k = 0; k < 6; ++k) {
                const FPCode& code = padded[1 + 6 * a + k];
                EXPECT_EQ(code.frame, timing.quantizeFrameTime(frames[a]));
                // With all 7 onsets, 5 of them start triples and give 30 padded codes, of which 18
                // + 3 + 1 = 22 are formed.
                if (a + triples[k][2] >= count) {
                    EXPECT_EQ(code.code, Fingerprint::hashGaps(0, 0, band)) << "onset " << a << " triple " << k;
                    continue;
                }
                const unsigned int* o = frames + a;
                const unsigned int q1 = timing.quantizeFrameDelta(o[triples[k][1]] - o[triples[k][0]]);
                const unsigned int q2 = timing.quantizeFrameDelta(o[triples[k][2]] - o[triples[k][1]]);
                EXPECT_EQ(code.code, Fingerprint::hashGaps(q1, q2, band)) << "onset " << a << " triple " << k;
                formed.push_back(code);
            }
        }
        ASSERT_EQ(skipped.size(), formed.size());
        for (size_t i = 0; i < formed.size(); ++i) {
            EXPECT_EQ(skipped[i].frame, formed[i].frame) << i;
            EXPECT_EQ(skipped[i].code, formed[i].code) << i;
        }
    }
}

TEST(Fingerprint, SilenceHasNoOnsets) {
    // Long enough for 1028 detection frames. With zero energy the filtered value and the threshold
    // both stay 0, and the detector's comparison is strict, so no frame counts as above.
    Analysed silence(std::vector<float>(11025 * 3, 0.0f));
    Fingerprint fingerprint(silence.analysis.get(), 0);
    fingerprint.Compute();
    EXPECT_TRUE(fingerprint.getCodes().empty());
}

}  // namespace
}  // namespace kestrel
