/*
 * Checks Whitening by passing the same samples through Compute() and through reference(), a scalar
 * rewrite of the recursion, and requiring equal bits. Both work in float, so the order of
 * operations in reference() is part of what is compared. Inputs whose answer is known beforehand,
 * such as silence or a lone impulse, are checked without the reference. The last test hands the
 * whitened samples on through SubbandAnalysis and Fingerprint, to see codes return after a long
 * silence.
 */
#include "codegen/Whitening.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codegen/AudioBufferInput.h"
#include "codegen/Fingerprint.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/TestSignals.h"

namespace kestrel {
namespace {

std::vector<float> whiten(const std::vector<float>& x) {
    Whitening whitening(x.data(), static_cast<int>(x.size()));
    whitening.Compute();
    return std::vector<float>(whitening.getWhitenedSamples(), whitening.getWhitenedSamples() + whitening.getNumSamples());
}

// The block recursion written out plainly, one operation after another. Counts the blocks
// in which the prediction error E falls to zero or below.
std::vector<float> reference(const std::vector<float>& x, int* blocksWithNegativeE = nullptr) {
    const int N = static_cast<int>(x.size()), p = 40;
    std::vector<float> y(x.size(), 0.0f), R(41, 0.0f), h(41, 0.0f), a(41, 0.0f);
    R[0] = 0.001f;
    for (int s = 0; s < N; s += 10000) {
        // The block that reaches the end stops one sample short, so y's last sample keeps its
        // initial 0. With N = 10001 the second block has n = 0; with N = 10000 the only block has
        // n = 9999.
        const int n = s + 10000 >= N ? N - s - 1 : 10000;
        for (int i = 0; i <= p; ++i) {
            float c = 0.0f;
            for (int j = i; j < n; ++j) c = c + x[s + j] * x[s + j - i];
            // Each block moves R an eighth of the way to its own sums. R[0] starts at 0.001, so a
            // silent first block leaves 0.000875 and the division by E below stays defined.
            R[i] = R[i] + (c - R[i]) * 0.125f;
        }
        float E = R[0];
        bool negative = false;
        for (int i = 1; i <= p; ++i) {
            float acc = 0.0f;
            for (int j = 1; j < i; ++j) acc = acc + a[j] * R[i - j];
            const float k = (R[i] - acc) / E;
            a[i] = k;
            // Updates the coefficients in place from both ends, so both old values are read before
            // either is written. For even i the middle one pairs with itself and gets the same
            // value twice.
            for (int j = 1; j <= i / 2; ++j) {
                const float t1 = a[j], t2 = a[i - j];
                a[j] = t1 - k * t2;
                a[i - j] = t2 - k * t1;
            }
            E = (1.0f - k * k) * E;
            // Written as !(E > 0) so that a NaN counts as well as zero and negative values.
            negative = negative || !(E > 0.0f);
        }
        if (blocksWithNegativeE && negative) ++*blocksWithNegativeE;
        for (int i = 0; i < n; ++i) {
            float e = x[s + i];
            // The first 40 samples reach back before the block. These longer lags are subtracted
            // first, then the lags inside the block; another order would round differently.
            if (i < p)
                for (int j = i + 1; j <= p; ++j) e = e - a[j] * h[p + i - j];
            for (int j = 1; j <= std::min(i, p); ++j) e = e - a[j] * x[s + i - j];
            y[s + i] = e;
        }
        // Another block follows only a full one, so n is 10000 here and the index cannot go below
        // s. The filter reads h[0] to h[39]; after the first block h[39] is x[9998].
        if (s + 10000 < N)
            for (int m = 0; m <= p; ++m) h[m] = x[s + n - 1 - p + m];
    }
    return y;
}

void expectBitEqual(const std::vector<float>& got, const std::vector<float>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Comparing the bytes tells 0.0 from -0.0, which == on floats would not.
        uint32_t g, e;
        std::memcpy(&g, &got[i], 4);
        std::memcpy(&e, &expected[i], 4);
        ASSERT_EQ(g, e) << "sample " << i;
    }
}

TEST(Whitening, MatchesThePlainRecursionBitForBit) {
    // Lengths around the block edges and the vector widths.
    for (size_t length : {1u, 2u, 41u, 45u, 60u, 9999u, 10000u, 10001u, 10002u, 20000u, 20017u, 35000u}) {
        const std::vector<float> x = test::noise(length, 0.3f, static_cast<uint32_t>(length));
        expectBitEqual(whiten(x), reference(x));
    }
    const std::vector<float> song = test::music(5.0);
    expectBitEqual(whiten(song), reference(song));
}

TEST(Whitening, CarriesOnWhereRoundingDrivesThePredictionErrorBelowZero) {
    // A loud steady tone makes the autocorrelation nearly singular: rounding gives |k| >= 1
    // at some order, E turns negative while everything stays finite, and the recursion
    // goes on with it.
    struct Case {
        const char* name;
        std::vector<float> signal;
    };
    std::vector<Case> cases;
    for (float amplitude : {0.5f, 1.0f}) {
        std::vector<float> tone(3 * 11025);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 11025.0));
        cases.push_back({amplitude == 0.5f ? "tone at half scale" : "tone at full scale", tone});
    }
    std::vector<float> toneThenMusic = cases[0].signal;
    const std::vector<float> song = test::music(3.0);
    toneThenMusic.insert(toneThenMusic.end(), song.begin(), song.end());
    cases.push_back({"tone, then music", toneThenMusic});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int negativeBlocks = 0;
        const std::vector<float> expected = reference(c.signal, &negativeBlocks);
        ASSERT_GT(negativeBlocks, 0) << "the fixture no longer reaches a negative E";
        for (float v : expected) ASSERT_TRUE(std::isfinite(v));
        expectBitEqual(whiten(c.signal), expected);
    }
}

TEST(Whitening, EdgeCases) {
    EXPECT_TRUE(whiten({}).empty());
    EXPECT_EQ(whiten({0.7f}), std::vector<float>{0.0f});
    for (size_t length : {10000u, 10001u, 20000u}) EXPECT_EQ(whiten(test::noise(length)).back(), 0.0f) << length;
    const std::vector<float> zeros(25000, 0.0f);
    EXPECT_EQ(whiten(zeros), zeros);

    // A lone impulse has no correlation at lags 1 to 40, so every coefficient is 0 and the signal
    // passes unchanged but for its final sample.
    std::vector<float> impulse(500, 0.0f);
    impulse[100] = 0.5f;
    std::vector<float> expected = impulse;
    expected.back() = 0.0f;
    EXPECT_EQ(whiten(impulse), expected);
}

TEST(Whitening, SecondBlockReachesOneSampleFurtherBack) {
    // With the coefficients of the second block known, y[10000] is x[10000] minus the
    // history terms, the lag-1 term taken from x[9998], not x[9999].
    std::vector<float> x(10100, 0.0f);
    x[9998] = 0.25f;
    x[9999] = 0.75f;
    x[10000] = 0.5f;
    for (size_t i = 10001; i < x.size(); ++i) x[i] = 0.1f * static_cast<float>(i % 7);
    expectBitEqual(whiten(x), reference(x));
}

TEST(Whitening, LongDigitalSilenceKeepsTheOutputFiniteAndCodesReturn) {
    // Noise, then 15 minutes of digital silence, then music: without a guard the
    // prediction error reaches zero during the silence and every later output is NaN.
    const size_t rate = 11025;
    std::vector<float> x = test::noise(10 * rate, 0.5f);
    // About 992 blocks of zeros: shrinking by 7/8 each time would take the autocorrelation far
    // below the smallest positive float.
    x.resize(x.size() + 15 * 60 * rate, 0.0f);
    const size_t musicStart = x.size();
    const std::vector<float> song = test::music(20.0);
    x.insert(x.end(), song.begin(), song.end());

    Whitening whitening(x.data(), static_cast<int>(x.size()));
    whitening.Compute();
    const float* y = whitening.getWhitenedSamples();
    for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << "sample " << i;

    AudioBufferInput input;
    input.LoadBuffer(y, static_cast<unsigned int>(x.size()));
    SubbandAnalysis analysis(&input);
    analysis.Compute();
    Fingerprint fingerprint(&analysis, 0);
    fingerprint.Compute();
    const unsigned int musicTime = fingerprint.quantizeFrameTime(static_cast<unsigned int>(musicStart / 32));
    size_t codesAfterSilence = 0;
    for (const FPCode& code : fingerprint.getCodes()) codesAfterSilence += code.frame >= musicTime;
    EXPECT_GT(codesAfterSilence, 100u);
}

}  // namespace
}  // namespace kestrel
