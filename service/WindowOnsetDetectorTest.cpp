/*
 * Runs WindowOnsetDetector and the generator's own Fingerprint::detectOnsets over the same
 * stretches of a synthetic song and expects identical onsets in each band. generatorOnsets cuts
 * the stretch out of the energy matrix and shifts its results by the start frame, so both sides
 * count from the song's start.
 */
#include "service/WindowOnsetDetector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codegen/AudioBufferInput.h"
#include "codegen/Fingerprint.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/WhitenedAnalysis.h"
#include "tests/SongSynth.h"

namespace kestrel {
namespace {

// The generator's own detector on the energy matrix cut at `startFrame`, `frames` long.
std::array<std::vector<unsigned int>, 8> generatorOnsets(const FloatMatrix& energy, size_t startFrame, size_t frames) {
    // The silence only serves to construct a SubbandAnalysis; its matrix is replaced by the cut
    // before the detector runs.
    std::vector<float> silence(256, 0.0f);
    AudioBufferInput input;
    input.LoadBuffer(silence.data(), static_cast<unsigned int>(silence.size()));
    SubbandAnalysis holder(&input);
    const size_t first = startFrame * 4;
    // The extra 4 columns complete the last frame's 8-column window. Starting 7 frames before the
    // end, 404 columns are asked for but only 32 to 35 remain, which still make 7 frames.
    const size_t columns = std::min((frames + 1) * 4, energy.size2() - first);
    FloatMatrix& cut = holder.getMatrix();
    cut = FloatMatrix(8, columns);
    for (unsigned int b = 0; b < 8; ++b)
        std::memcpy(&cut.data()[0] + b * columns, &energy.data()[0] + b * energy.size2() + first, columns * sizeof(float));
    Fingerprint fingerprint(&holder, 0);
    OnsetMatrix onsets;
    unsigned int* raw = nullptr;
    fingerprint.detectOnsets(Fingerprint::kTargetGap, onsets, raw);
    // The counts arrive as an array that the caller must free, so it gets an owner at once.
    const std::unique_ptr<unsigned int[]> counts(raw);
    std::array<std::vector<unsigned int>, 8> result;
    for (unsigned int b = 0; b < 8; ++b)
        for (unsigned int a = 0; a < counts[b]; ++a) result[b].push_back(static_cast<unsigned int>(startFrame) + onsets(b, a));
    return result;
}

TEST(WindowOnsetDetector, GivesTheGeneratorsOnsetsForEveryStart) {
    const std::vector<float> pcm = test::synthSong(40.0, 11, 11025);
    WhitenedAnalysis whitened(pcm.data(), static_cast<unsigned int>(pcm.size()));
    SubbandAnalysis& analysis = whitened.analysis();
    const WindowOnsetDetector detector(analysis.getMatrix());
    // The start at 12000 below must lie inside the song, or that run would compare nothing.
    ASSERT_GT(detector.frameCount(), 13000u);

    std::array<std::vector<unsigned int>, 8> onsets;
    size_t total = 0;
    // The whole song, windows inside it, a window cut by the song's end, and a start past it.
    const std::pair<size_t, size_t> runs[] = {{0, detector.frameCount()}, {0, 4134}, {86, 4134},
                                              {1723, 1000}, {12000, 4134}, {detector.frameCount() - 7, 100}};
    for (const auto& [start, length] : runs) {
        SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
        detector.detect(start, length, onsets);
        const auto expected = generatorOnsets(analysis.getMatrix(), start, length);
        for (unsigned int b = 0; b < 8; ++b) {
            EXPECT_EQ(onsets[b], expected[b]) << "band " << b;
            total += onsets[b].size();
        }
    }
    // Empty lists would also compare equal, so this makes sure that the runs really found onsets.
    EXPECT_GT(total, 200u);
    // The first start past the song. The array is used again from the runs above, so detect must
    // clear it even when it has no frames to read.
    detector.detect(detector.frameCount(), 100, onsets);
    for (const auto& band : onsets) EXPECT_TRUE(band.empty());
}

}  // namespace
}  // namespace kestrel
