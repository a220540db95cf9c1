/*
 * Writes small float WAV files at 11025 Hz, decodes them and compares the samples exactly, without
 * a tolerance. The cases cover the mixing arithmetic, the sample limit and reading in pieces, with
 * sizes chosen around the 11025 frames that one chunk holds. Comparing exactly is possible because
 * a sample present in both channels comes back unchanged from the sum and the half.
 */
#include "platform/MonoFileDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>

#include "tests/AudioFixtures.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(MonoFileDecoder, MixesEachFrameAsTheSumHalvedInSinglePrecision) {
    TempDir dir;
    const struct {
        float left, right, mono;
    } cases[] = {
        {1.0f, -1.0f, 0.0f},
        {0.5f, 0.5f, 0.5f},
        {0.25f, 0.0f, 0.125f},
        {FLT_TRUE_MIN, FLT_TRUE_MIN, FLT_TRUE_MIN},  // halving each side first would give 0
        {FLT_MAX, FLT_MAX, INFINITY},                // and here FLT_MAX
    };
    std::vector<float> stereo;
    for (const auto& c : cases) stereo.insert(stereo.end(), {c.left, c.right});
    const fs::path file = dir / "frames";
    test::writeFloatWav(file, 11025, 2, stereo);
    std::vector<float> pcm;
    ASSERT_TRUE(decodeFileToMono(file.string(), pcm, 100));
    ASSERT_EQ(pcm.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(pcm[i], cases[i].mono) << "frame " << i;
        // Checks the inline function by itself too, so a mismatch in the file's result alone
        // points to the decoding path.
        EXPECT_EQ(mixToMono(cases[i].left, cases[i].right), cases[i].mono) << "frame " << i;
    }
}

TEST(MonoFileDecoder, StopsAtItsLimit) {
    TempDir dir;
    const std::vector<float> music = test::musicLike(20000, 11025);
    const fs::path file = dir / "song";
    test::writeFloatWav(file, 11025, 1, music);
    // Nothing, a single sample, exactly one chunk, one sample into the next, one short of the
    // song, and more than it holds.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{11025}, size_t{11026}, size_t{19999}, size_t{50000}}) {
        SCOPED_TRACE(limit);
        std::vector<float> pcm;
        ASSERT_TRUE(decodeFileToMono(file.string(), pcm, limit));
        const size_t expected = std::min(limit, music.size());
        EXPECT_EQ(pcm, std::vector<float>(music.begin(), music.begin() + static_cast<long>(expected)));
    }
}

TEST(MonoFileDecoder, HandsOutTheSameSamplesInPiecesOfAnySize) {
    TempDir dir;
    const std::vector<float> music = test::musicLike(30000, 11025);
    const fs::path file = dir / "song";
    test::writeFloatWav(file, 11025, 1, music);
    // The limit of 25000 takes two full chunks and part of a third. A room of 1 stays within a
    // chunk for many calls, while 65536 crosses all three in one.
    for (size_t room : {size_t{1}, size_t{4000}, size_t{11025}, size_t{11026}, size_t{65536}}) {
        SCOPED_TRACE(room);
        std::string error;
        const std::unique_ptr<MonoFileReader> reader = MonoFileReader::open(file.string(), 25000, &error);
        ASSERT_TRUE(reader) << error;
        std::vector<float> pcm, piece(room);
        // Starts at 1 only to enter the loop; the reader overwrites it.
        for (size_t got = 1; got > 0;) {
            ASSERT_TRUE(reader->read(piece.data(), room, got, &error)) << error;
            // Stops the test before the insert could run past the end of the piece.
            ASSERT_LE(got, room);
            pcm.insert(pcm.end(), piece.begin(), piece.begin() + static_cast<long>(got));
        }
        EXPECT_EQ(pcm, std::vector<float>(music.begin(), music.begin() + 25000));
    }
    std::string error;
    EXPECT_FALSE(MonoFileReader::open((dir / "missing").string(), 100, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kestrel
