/*
 * Checks the filter bank from several sides: the bits of its modulation matrices, the symmetry of
 * its window, frame counts, and energies against a plain scalar version. Further tests feed pure
 * tones, to show that each lands in its band, and alter the samples past the last window. Analysed
 * loads an input and runs the analysis on it in one step for most of them.
 */
#include "codegen/SubbandAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "codegen/AudioBufferInput.h"
#include "codegen/TestSignals.h"

namespace kestrel {
namespace {

// Comparing patterns shows a difference in the last place and tells 0.0 from -0.0, which compare
// equal as floats.
uint32_t bits(float value) {
    uint32_t word;
    std::memcpy(&word, &value, 4);
    return word;
}

struct Analysed {
    // The comma expression fills the input before the analysis is constructed, since that
    // constructor reads the pointer and count at once.
    explicit Analysed(const std::vector<float>& samples) : analysis((load(samples), &input)) { analysis.Compute(); }
    void load(const std::vector<float>& samples) {
        input.LoadBuffer(samples.data(), static_cast<unsigned int>(samples.size()));
    }
    // Must be declared before analysis: members are built in this order, and load writes to input
    // while analysis is being initialised.
    AudioBufferInput input;
    SubbandAnalysis analysis;
};

// The filter bank written out plainly, one multiply-add after another.
FloatMatrix reference(const std::vector<float>& x, const SubbandAnalysis& bank) {
    // Needs at least 127 samples, or the unsigned subtraction wraps.
    const unsigned int frames = (static_cast<unsigned int>(x.size()) - 127) / 8;
    FloatMatrix energy(8, frames);
    for (unsigned int t = 0; t < frames; ++t) {
        float z[128], y[16];
        for (int n = 0; n < 128; ++n) z[n] = x[8 * t + n] * SubbandAnalysis::AnalysisWindow[n];
        for (int k = 0; k < 16; ++k) {
            y[k] = z[k];
            for (int m = 1; m < 8; ++m) y[k] = y[k] + z[k + 16 * m];
        }
        for (unsigned int i = 0; i < 8; ++i) {
            float re = 0.0f, im = 0.0f;
            for (unsigned int k = 0; k < 16; ++k) {
                // The matrices come from the bank under test, so this checks the arithmetic alone;
                // their contents have a test of their own.
                re = re + bank.getModCos()(i, k) * y[k];
                im = im - bank.getModSin()(i, k) * y[k];
            }
            energy(i, t) = re * re + im * im;
        }
    }
    return energy;
}

TEST(SubbandAnalysis, ModulationMatricesHoldTheUnsignedPhase) {
    Analysed any(test::noise(200));
    const SubbandAnalysis& bank = any.analysis;
    // The exact value, cos(3 * pi / 4), would round to 0xBF3504F3. The wrapped phase gives one
    // unit more in the last place, which pins the unsigned arithmetic.
    EXPECT_EQ(bits(bank.getModCos()(1, 0)), 0xBF3504F4u);
    EXPECT_EQ(bits(bank.getModSin()(0, 2)), 0xBEC3EF17u);
    EXPECT_EQ(bits(bank.getModCos()(0, 0)), 0x3F3504F3u);
    // Column 4 has phase 0 in every band, whatever i is.
    for (unsigned int i = 0; i < 8; ++i) {
        EXPECT_EQ(bank.getModCos()(i, 4), 1.0f);
        EXPECT_EQ(bank.getModSin()(i, 4), 0.0f);
    }
}

TEST(SubbandAnalysis, WindowTableChecksum) {
    const float* w = SubbandAnalysis::AnalysisWindow;
    EXPECT_EQ(w[63], 0.035780907f);
    EXPECT_EQ(w[127], 0.0f);
    for (int n = 0; n <= 62; ++n) {
        // The magnitudes mirror about 63: entries 15 and 111 are both 0.000101566. Entry 127 has
        // no partner and is zero.
        EXPECT_EQ(std::abs(w[126 - n]), std::abs(w[n])) << n;
        const bool sameSign = n == 15 || n == 31 || n == 47;
        if (w[n] != 0.0f) {
            EXPECT_EQ(w[126 - n] == w[n], sameSign) << n;
        }
    }
}

TEST(SubbandAnalysis, FrameCounts) {
    EXPECT_THROW(Analysed(test::noise(134)), std::invalid_argument);
    EXPECT_THROW(Analysed(test::noise(10)), std::invalid_argument);
    // For 10000 samples, (10000 - 127) / 8 rounds down to 1234.
    for (auto [samples, frames] : {std::pair{135u, 1u}, {142u, 1u}, {143u, 2u}, {10000u, 1234u}}) {
        Analysed a(test::noise(samples));
        EXPECT_EQ(a.analysis.getNumFrames(), frames) << samples;
        EXPECT_EQ(a.analysis.getMatrix().size1(), 8u);
        EXPECT_EQ(a.analysis.getMatrix().size2(), frames);
    }
}

TEST(SubbandAnalysis, MatchesThePlainFilterBankBitForBit) {
    for (const std::vector<float>& x : {test::noise(20000), test::music(3.0)}) {
        Analysed a(x);
        const FloatMatrix expected = reference(x, a.analysis);
        const FloatMatrix& got = a.analysis.getMatrix();
        ASSERT_EQ(got.size2(), expected.size2());
        for (unsigned int i = 0; i < 8; ++i)
            for (unsigned int t = 0; t < got.size2(); ++t)
                ASSERT_EQ(bits(got(i, t)), bits(expected(i, t))) << i << "," << t;
    }
}

TEST(SubbandAnalysis, BandsSeparateTones) {
    auto tone = [](double frequency) {
        std::vector<float> x(4000);
        for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(std::cos(2 * M_PI * frequency * n / 11025.0));
        return x;
    };
    // Each band is 5512.5 / 8 = 689.0625 Hz wide, so the middle of band 3 is 3.5 * 689.0625 =
    // 2411.71875.
    Analysed middle(tone(2411.71875));  // the middle of band 3
    Analysed edge(tone(689.0625));      // between bands 0 and 1
    Analysed constant(std::vector<float>(4000, 1.0f));
    for (unsigned int t = 0; t < middle.analysis.getNumFrames(); t += 50) {
        for (unsigned int i = 0; i < 8; ++i) {
            // At an edge the power is half that at the middle, shared by both neighbours: 0.03125
            // against 0.0625. A constant lies on band 0's lower edge, but a cosine splits into two
            // halves of amplitude 0.5, so the constant gives four times the edge value, 0.125.
            EXPECT_NEAR(middle.analysis.getMatrix()(i, t), i == 3 ? 0.0625 : 0.0, 0.004);
            EXPECT_NEAR(edge.analysis.getMatrix()(i, t), i <= 1 ? 0.03125 : 0.0, 0.004);
            EXPECT_NEAR(constant.analysis.getMatrix()(i, t), i == 0 ? 0.125 : 0.0, 0.004);
        }
    }
}

TEST(SubbandAnalysis, TrailingSamplesNeverEnter) {
    std::vector<float> x = test::noise(1000);
    Analysed a(x);
    const unsigned int frames = a.analysis.getNumFrames();
    // The last window ends at 8 * frames + 119. Here frames is 109, so samples 992 to 999 are
    // overwritten and no energy may change.
    for (size_t n = 8 * frames + 120; n < x.size(); ++n) x[n] = 9.0f;
    Analysed b(x);
    for (unsigned int i = 0; i < 8; ++i)
        for (unsigned int t = 0; t < frames; ++t) EXPECT_EQ(a.analysis.getMatrix()(i, t), b.analysis.getMatrix()(i, t));
}

}  // namespace
}  // namespace kestrel
