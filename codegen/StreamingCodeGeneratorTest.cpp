/*
 * Compares the streaming generator with CodeGenerator run on the same samples in one go. A helper
 * cuts a song into pieces, pushes them in order and finishes. The cases sit around block joins,
 * the shortest accepted length and the upper size limit.
 */
#include "codegen/StreamingCodeGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/numeric/ublas/exception.hpp>
#include <stdexcept>
#include <vector>

#include "codegen/CodeGenerator.h"
#include "codegen/TestSignals.h"

namespace kestrel {
namespace {

// The last piece is cut to what remains; a count of 0 pushes nothing and goes straight to finish.
std::string streamed(const std::vector<float>& samples, size_t count, size_t piece, int startOffset, int* numCodes) {
    StreamingCodeGenerator generator(startOffset);
    for (size_t at = 0; at < count; at += piece) generator.push(samples.data() + at, std::min(piece, count - at));
    generator.finish();
    *numCodes = generator.getNumCodes();
    return generator.getCodeString();
}

// Past the joins of whitening blocks (10000 samples) and of the stretches the detector
// runs over (8192 detection frames, 262144 samples), in pieces of any size.
TEST(StreamingCodeGenerator, GivesTheWholeSongsCodeStringInPiecesOfAnySize) {
    const std::vector<float> song = test::music(70.0);
    // One detection frame spans 4 * 8 = 32 samples, so 262144 is 32 * 8192. At the short end, 159
    // samples give (159 - 127) / 8 = 4 subband frames, the fewest that finish accepts.
    const struct {
        size_t samples;
        size_t piece;
        int startOffset;
    } cases[] = {
        {song.size(), 11025, 0}, {song.size(), 1, 0},     {song.size(), 10001, 3},
        {262144 + 7, 4096, 0},   {20000, 20000, 0},       {20001, 333, 0},
        {159, 159, 0},           {32 * (8192 + 1) + 5, 65536, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples in pieces of " << c.piece);
        const CodeGenerator whole(song.data(), static_cast<unsigned int>(c.samples), c.startOffset);
        // Starts at -1 so that a count left unset cannot pass for zero codes.
        int numCodes = -1;
        EXPECT_EQ(streamed(song, c.samples, c.piece, c.startOffset, &numCodes), whole.getCodeString());
        EXPECT_EQ(numCodes, whole.getNumCodes());
    }
}

TEST(StreamingCodeGenerator, ShortAndOverlongSongsFailAsTheWholeSongGenerator) {
    const std::vector<float> samples = test::noise(200);
    int numCodes = 0;
    // Up to 134 samples give no subband frame; 135 to 158 give one to three, too few for a
    // detection frame, hence the different exception below.
    for (size_t count : {size_t{0}, size_t{1}, size_t{134}})
        EXPECT_THROW(streamed(samples, count, 50, 0, &numCodes), std::invalid_argument) << count;
    for (size_t count : {size_t{135}, size_t{158}})
        EXPECT_THROW(streamed(samples, count, 50, 0, &numCodes), boost::numeric::ublas::bad_size) << count;

    StreamingCodeGenerator generator;
    const std::vector<float> silence(1 << 20, 0.0f);
    size_t pushed = 0;
    while (pushed + silence.size() <= CodeGenerator::kMaxSamples) {
        generator.push(silence.data(), silence.size());
        pushed += silence.size();
    }
    // Filling up to exactly kMaxSamples must still succeed; only the one sample after it throws.
    // The remainder is shorter than the silence buffer because the loop has just ended.
    generator.push(silence.data(), CodeGenerator::kMaxSamples - pushed);
    EXPECT_THROW(generator.push(silence.data(), 1), std::runtime_error);
}

}  // namespace
}  // namespace kestrel
