#include "codegen/OnsetDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "codegen/AudioBufferInput.h"
#include "codegen/Fingerprint.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/TestSignals.h"
#include "codegen/WhitenedAnalysis.h"

namespace kestrel {
namespace {

// The generator's own detector on the energy matrix cut at `startFrame`, `frames` long,
// with the onsets counted from the uncut matrix's start.
OnsetDetector::BandOnsets generatorOnsets(const FloatMatrix& energy, size_t startFrame, size_t frames) {
    std::vector<float> silence(256, 0.0f);
    AudioBufferInput input;
    input.LoadBuffer(silence.data(), static_cast<unsigned int>(silence.size()));
    SubbandAnalysis holder(&input);
    const size_t first = startFrame * 4;
    const size_t columns = std::min((frames + 1) * 4, energy.size2() - first);
    FloatMatrix& cut = holder.getMatrix();
    cut = FloatMatrix(8, columns);
    for (unsigned int b = 0; b < 8; ++b)
        std::memcpy(&cut.data()[0] + b * columns, &energy.data()[0] + b * energy.size2() + first, columns * sizeof(float));
    Fingerprint fingerprint(&holder, 0);
    OnsetMatrix onsets;
    unsigned int* raw = nullptr;
    fingerprint.detectOnsets(Fingerprint::kTargetGap, onsets, raw);
    const std::unique_ptr<unsigned int[]> counts(raw);
    OnsetDetector::BandOnsets result;
    for (unsigned int b = 0; b < 8; ++b)
        for (unsigned int a = 0; a < counts[b]; ++a) result[b].push_back(static_cast<unsigned int>(startFrame) + onsets(b, a));
    return result;
}

TEST(OnsetDetector, EnvelopeWindow) {
    const float expected[8] = {0.0f, 0.188255101f, 0.611260474f, 0.950484455f,
                               0.950484455f, 0.611260474f, 0.188255101f, 0.0f};
    float window[8];
    OnsetDetector::EnvelopeWindow(window);
    for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(window[k], expected[k]) << k;
    EXPECT_LT(std::abs(window[7]), 1e-7f);
}

// One detector restarted many times (its decay factors kept from run to run) finds what
// a fresh generator finds on the matrix cut at each start.
TEST(OnsetDetector, GivesTheGeneratorsOnsetsForEveryStart) {
    const std::vector<float> pcm = test::music(40.0, 11);
    WhitenedAnalysis whitened(pcm.data(), static_cast<unsigned int>(pcm.size()));
    SubbandAnalysis& analysis = whitened.analysis();
    OnsetDetector detector(analysis.getMatrix());
    ASSERT_GT(detector.getNumFrames(), 13000u);

    OnsetDetector::BandOnsets onsets;
    size_t total = 0;
    // Windows inside the song, the whole song, a window cut by the song's end, a last frame.
    const size_t frames = detector.getNumFrames();
    const std::pair<size_t, size_t> runs[] = {{0, 4134}, {86, 4134}, {0, frames}, {1723, 1000},
                                              {12000, 4134}, {frames - 7, 100}, {frames - 1, 1}};
    for (const auto& [start, length] : runs) {
        SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
        detector.Detect(start, length, Fingerprint::kTargetGap, onsets);
        const auto expected = generatorOnsets(analysis.getMatrix(), start, length);
        for (unsigned int b = 0; b < 8; ++b) {
            EXPECT_EQ(onsets[b], expected[b]) << "band " << b;
            total += onsets[b].size();
        }
    }
    EXPECT_GT(total, 200u);
    for (const size_t start : {frames, frames + 1000}) {
        detector.Detect(start, 100, Fingerprint::kTargetGap, onsets);
        for (const auto& band : onsets) EXPECT_TRUE(band.empty());
    }
}

// Unlike the generator, which refuses them, a matrix too short for one detection frame
// simply has no frames.
TEST(OnsetDetector, TooFewSubbandFramesGiveNoFrames) {
    for (size_t columns : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{8}}) {
        SCOPED_TRACE(columns);
        FloatMatrix energy(8, columns, 1.0f);
        OnsetDetector detector(energy);
        EXPECT_EQ(detector.getNumFrames(), columns >= 8 ? 1u : 0u);
        OnsetDetector::BandOnsets onsets;
        onsets[3].push_back(7);
        detector.Detect(0, 100, Fingerprint::kTargetGap, onsets);
        for (const auto& band : onsets) EXPECT_TRUE(band.empty());
    }
}

}  // namespace
}  // namespace kestrel
