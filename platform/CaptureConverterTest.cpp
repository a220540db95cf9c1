/*
 * Feeds the converter synthetic sines and short sample lists, and checks length, pitch and channel
 * equality after a rate change, exact pass-through at equal rates, averaging to mono and the
 * refusal of formats. The cases with differing rates need the FFmpeg module, since usable() is
 * false without it.
 */
#include "platform/CaptureConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kestrel {
namespace {

// A sine of `hertz` at `rate`, `channels` wide (every channel the same).
std::vector<int16_t> sine(double hertz, int rate, int channels, double seconds) {
    std::vector<int16_t> samples;
    const int frames = static_cast<int>(rate * seconds);
    for (int i = 0; i < frames; ++i) {
        const auto value = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * hertz * i / rate)));
        for (int c = 0; c < channels; ++c) samples.push_back(value);
    }
    return samples;
}

// Upward zero crossings per second of one channel.
double crossingsPerSecond(const std::vector<int16_t>& samples, int channels, int rate) {
    int crossings = 0;
    // Starts at the second frame, because each sample is compared with the one a frame earlier; a
    // 1000 Hz tone gives about 1000 in a second.
    for (size_t i = size_t(channels); i < samples.size(); i += size_t(channels))
        crossings += samples[i - size_t(channels)] < 0 && samples[i] >= 0;
    return crossings / (double(samples.size() / size_t(channels)) / rate);
}

TEST(CaptureConverterTest, DeviceFormatsBecomeTheFileFormat) {
    struct Case {
        int rate, channels;
    };
    const Case cases[] = {{44100, 2}, {44100, 1}, {48000, 2}, {48000, 1}, {16000, 1}, {96000, 2}, {8000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channel(s)");
        CaptureConverter converter(c.rate, c.channels, 44100, 2);
        ASSERT_TRUE(converter.usable());
        const std::vector<int16_t> input = sine(1000, c.rate, c.channels, 1.0);
        std::vector<int16_t> out;
        // In uneven pieces, as a device delivers them.
        const size_t frames = input.size() / size_t(c.channels);
        // The position moves by the piece just sent before the next size is worked out: 17, 120,
        // 841, 1890 and so on. The + 1 keeps a piece from being empty, which would stall the loop.
        for (size_t at = 0, piece = 17; at < frames; at += piece, piece = piece * 7 % 1999 + 1) {
            const size_t n = std::min(piece, frames - at);
            converter.convert(input.data() + at * size_t(c.channels), n, out);
        }
        converter.flush(out);
        ASSERT_EQ(out.size() % 2, 0u);
        // One second in gives one second out, whatever the input rate; the flush above must come
        // first so that the tail is counted.
        EXPECT_NEAR(double(out.size() / 2), 44100.0, 2.0);
        EXPECT_NEAR(crossingsPerSecond(out, 2, 44100), 1000.0, 3.0);
        size_t differing = 0;
        for (size_t i = 0; i < out.size(); i += 2) differing += out[i] != out[i + 1];
        EXPECT_EQ(differing, 0u);
    }
}

TEST(CaptureConverterTest, TheFileFormatItselfPassesUnchanged) {
    CaptureConverter converter(44100, 2, 44100, 2);
    // Both ends of the 16-bit range are included, so any scaling or clipping on the way would
    // show.
    const std::vector<int16_t> input{1, -2, 3, -4, 32767, -32768};
    std::vector<int16_t> out;
    converter.convert(input.data(), 3, out);
    converter.flush(out);
    EXPECT_EQ(out, input);
    EXPECT_FALSE(converter.resamples());
}

TEST(CaptureConverterTest, StereoToMonoAveragesAndOddLayoutsAreRefused) {
    CaptureConverter toMono(44100, 2, 44100, 1);
    // Pairs: 100 and 300 average to 200, and the two extreme pairs would wrap if they were summed
    // in 16 bits.
    const std::vector<int16_t> input{100, 300, -32768, -32768, 32767, 32767};
    std::vector<int16_t> out;
    toMono.convert(input.data(), 3, out);
    EXPECT_EQ(out, (std::vector<int16_t>{200, -32768, 32767}));

    EXPECT_FALSE(CaptureConverter(44100, 6, 44100, 2).usable());
    EXPECT_FALSE(CaptureConverter(0, 2, 44100, 2).usable());
    EXPECT_FALSE(CaptureConverter(44100, 2, 44100, 0).usable());
}

}  // namespace
}  // namespace kestrel
