/*
 * Checks the segmented, threaded Vorbis source against references worked out here: one plain
 * libvorbisfile decoder for the file's own samples, and one resampler fed the whole stream for the
 * resampled ones. The tests encode their songs into a temporary directory, open a source and
 * mostly drain it block by block until next() returns something else, then compare the samples,
 * the format and that last result. The others cover which files open() turns down, how damage and
 * truncation end a stream, and closing a source early.
 */
#include "platform/VorbisAudioSource.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/SoxrStereoResampler.h"
#include "tests/AudioFixtures.h"
#include "tests/Fixtures.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// One decoder from the start to the end, interleaved: what the segments must add up to.
std::vector<float> decodeInOneGo(const fs::path& file) {
    OggVorbis_File vorbis;
    EXPECT_EQ(ov_fopen(file.c_str(), &vorbis), 0);
    // Asked once for the whole file, which holds because the songs made here have a single logical
    // stream.
    const int channels = ov_info(&vorbis, -1)->channels;
    std::vector<float> samples;
    for (;;) {
        float** pcm = nullptr;
        int link = 0;
        // Gives at most 4096 frames a call, 0 at the end and a negative code for a gap or damage.
        // A negative code fails the calling test and ends the loop too, so a broken song cannot
        // pass as a short reference.
        const long frames = ov_read_float(&vorbis, &pcm, 4096, &link);
        if (frames <= 0) {
            EXPECT_EQ(frames, 0);
            break;
        }
        for (long i = 0; i < frames; ++i) {
            // libvorbisfile gives one array per channel; the reference needs them frame by frame,
            // in stereo L0 R0 L1 R1.
            for (int c = 0; c < channels; ++c) samples.push_back(pcm[c][i]);
        }
    }
    // Also closes the file that ov_fopen opened.
    ov_clear(&vorbis);
    return samples;
}

// What a source gave until it stopped: the samples of all blocks joined, and the rate and channel
// count of the latest block, which stay 0 when none came.
struct Drained {
    std::vector<float> samples;
    int blockRate = 0;
    int blockChannels = 0;
    AudioSource::Result last = AudioSource::Result::Block;
    int blocks = 0;
};

Drained drain(VorbisAudioSource& source, double expectSeconds = 0) {
    // Must come before the first next(), which starts the workers; with 0 the source keeps its own
    // look-ahead.
    if (expectSeconds > 0) source.expectSeconds(expectSeconds);
    Drained drained;
    AudioBlock block;
    while ((drained.last = source.next(block)) == AudioSource::Result::Block) {
        EXPECT_EQ(block.sampleFormat, AV_SAMPLE_FMT_FLT);
        drained.blockRate = block.sampleRate;
        drained.blockChannels = block.channels;
        // The format is packed, so the first plane holds all channels, frames * channels floats.
        // They are copied at once, since the block only points to them.
        const auto* samples = reinterpret_cast<const float*>(block.planes[0]);
        drained.samples.insert(drained.samples.end(), samples, samples + block.frames * block.channels);
        ++drained.blocks;
    }
    return drained;
}

// A song of `seconds` in Ogg Vorbis, made from the music-like signal (the right channel
// a little quieter and delayed, so that the channels differ).
fs::path makeOgg(const TempDir& dir, const std::string& name, int rate, int channels, double seconds) {
    const auto frames = static_cast<size_t>(seconds * rate);
    const std::vector<float> mono = test::musicLike(frames, rate);
    std::vector<float> interleaved;
    for (size_t i = 0; i < frames; ++i) {
        interleaved.push_back(mono[i]);
        // Adding `frames` before taking 37 away keeps the unsigned index from wrapping below zero:
        // with 8820 frames, i = 0 reads mono[8783].
        if (channels == 2) interleaved.push_back(0.5f * mono[(i + frames - 37) % frames]);
    }
    const fs::path wav = dir / (name + ".wav");
    test::writeFloatWav(wav, rate, channels, interleaved);
    const fs::path ogg = dir / name;  // no extension: recognised by content
    test::ffmpegConvert(wav, ogg, "-f ogg -c:a libvorbis");
    return ogg;
}

TEST(VorbisAudioSource, SegmentsDecodedOnManyThreadsAddUpBitForBitToOneDecoder) {
    TempDir dir;
    // With segments of two seconds, 7.3 s gives three whole ones and a part of 1.3 s, 5.5 s gives
    // two and 1.5 s, and 0.4 s fits in a single short one.
    const struct {
        int rate;
        int channels;
        double seconds;  // segments of a second: a few whole ones and a part
    } cases[] = {{44100, 2, 7.3}, {48000, 1, 5.5}, {22050, 2, 0.4}};
    for (const auto& c : cases) {
        const fs::path ogg = makeOgg(dir, "song" + std::to_string(c.rate), c.rate, c.channels, c.seconds);
        const std::vector<float> expected = decodeInOneGo(ogg);
        // Keeps a nearly empty reference from matching an equally empty result.
        ASSERT_GT(expected.size(), static_cast<size_t>(0.3 * c.rate * c.channels));
        // One worker alone, a few, and more workers than the longest song has segments (four).
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(threads) + " threads");
            auto source = VorbisAudioSource::open(ogg.string(), 0, threads);
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(source->sampleRate(), c.rate);
            EXPECT_EQ(source->channelCount(), c.channels);
            // Three threads run with a hint of 4 s, two segments, which the 7.3 s song outlasts,
            // so reading on past the hint is covered as well as reading without one.
            const Drained drained = drain(*source, threads == 3 ? 4.0 : 0);
            EXPECT_EQ(drained.last, AudioSource::Result::End);
            EXPECT_EQ(drained.blockRate, c.rate);
            EXPECT_EQ(drained.blockChannels, c.channels);
            ASSERT_EQ(drained.samples.size(), expected.size());
            EXPECT_TRUE(drained.samples == expected) << "a segment differs from the stream";
            AudioBlock block;
            EXPECT_EQ(source->next(block), AudioSource::Result::End) << "the end stays the end";
        }
    }
}

// The songs of 4.6 s have joins at 2 s and 4 s. The rates cover a whole-number ratio (44100 to
// 11025 is 4:1), fractional ones, and 8000, which is raised instead of lowered.
TEST(VorbisAudioSource, ResampledSegmentsMatchOneResamplerOverTheWholeStream) {
    TempDir dir;
    const struct {
        int rate;
        int channels;
    } cases[] = {{44100, 2}, {48000, 2}, {22050, 1}, {8000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        const fs::path ogg = makeOgg(dir, "rs" + std::to_string(c.rate), c.rate, c.channels, 4.6);
        const std::vector<float> decoded = decodeInOneGo(ogg);

        // The whole stream through one resampler, as a reader of any other file gets it.
        SoxrStereoResampler whole(11025);
        AudioBlock block;
        const auto* plane = reinterpret_cast<const uint8_t*>(decoded.data());
        // The block only borrows `plane` and the samples in `decoded`, so both must outlive
        // convert().
        block.planes = &plane;
        block.frames = static_cast<int>(decoded.size() / static_cast<size_t>(c.channels));
        block.sampleRate = c.rate;
        block.sampleFormat = AV_SAMPLE_FMT_FLT;
        block.channels = c.channels;
        std::vector<float> expected;
        ASSERT_TRUE(whole.convert(block, expected));
        // Adds the frames the filter still holds back; without them the reference would be too
        // short for the size check below.
        ASSERT_TRUE(whole.flush(expected));

        std::vector<float> first;
        for (unsigned threads : {1u, 5u}) {
            auto source = VorbisAudioSource::open(ogg.string(), 11025, threads);
            ASSERT_NE(source, nullptr);
            const Drained drained = drain(*source);
            EXPECT_EQ(drained.last, AudioSource::Result::End);
            EXPECT_EQ(drained.blockRate, 11025);
            // Mono songs come out as stereo too once an output rate is given.
            EXPECT_EQ(drained.blockChannels, 2);
            ASSERT_EQ(drained.samples.size(), expected.size());
            float worst = 0;
            for (size_t i = 0; i < expected.size(); ++i) {
                worst = std::max(worst, std::abs(drained.samples[i] - expected[i]));
            }
            // Only rounding apart: a join in the wrong place or phase would differ by
            // the signal's own size.
            EXPECT_LT(worst, 1e-4f) << threads << " threads";
            // The one-thread run is kept and the five-thread run must equal it exactly, a stricter
            // demand than the tolerance against the reference.
            if (first.empty()) first = drained.samples;
            EXPECT_TRUE(drained.samples == first) << "the threads must not change the result";
        }
    }
}

TEST(VorbisAudioSource, TakesOnlyOggVorbisOfOneOrTwoChannels) {
    TempDir dir;
    const fs::path wav = dir / "plain.wav";
    test::writeFloatWav(wav, 44100, 1, test::musicLike(44100, 44100));
    // The same container with another codec, so recognising Ogg alone is not enough.
    const fs::path opus = dir / "opus";
    test::ffmpegConvert(wav, opus, "-f ogg -c:a libopus");
    const fs::path surround = dir / "surround";
    test::writeFloatWav(dir / "six.wav", 44100, 6, std::vector<float>(6 * 44100, 0.1f));
    test::ffmpegConvert(dir / "six.wav", surround, "-f ogg -c:a libvorbis");
    // The counterpart that must open, so that the refusals below mean something.
    const fs::path stereo = makeOgg(dir, "ok", 44100, 2, 1.0);
    EXPECT_TRUE(VorbisAudioSource::looksLikeOggVorbis(stereo.string()));
    EXPECT_NE(VorbisAudioSource::open(stereo.string()), nullptr);
    // Besides the wrong formats, a path that does not exist and a directory must give null.
    for (const fs::path& other : {wav, opus, surround, dir / "missing", dir.path()}) {
        SCOPED_TRACE(other.string());
        EXPECT_EQ(VorbisAudioSource::open(other.string(), 11025), nullptr);
    }
    EXPECT_FALSE(VorbisAudioSource::looksLikeOggVorbis(opus.string()));
}

TEST(VorbisAudioSource, DamageInTheMiddleFailsAfterTheGoodPartAndATruncatedFileEnds) {
    TempDir dir;
    const fs::path ogg = makeOgg(dir, "whole", 44100, 2, 8.0);
    const size_t size = fs::file_size(ogg);
    const fs::path damaged = dir / "damaged";
    fs::copy_file(ogg, damaged);
    // Starts halfway through the bytes, near the 4 s mark of the 8 s song, and covers a twentieth
    // of them, about 0.4 s, with intact audio after it.
    test::scramble(damaged, size / 2, size / 20);
    const fs::path cut = dir / "cut";
    fs::copy_file(ogg, cut);
    test::truncateTo(cut, size / 2);

    for (int rate : {0, 11025}) {
        SCOPED_TRACE(rate);
        auto broken = VorbisAudioSource::open(damaged.string(), rate, 4);
        ASSERT_NE(broken, nullptr);
        const Drained failed = drain(*broken);
        EXPECT_EQ(failed.last, AudioSource::Result::Error);
        EXPECT_GE(failed.blocks, 2) << "the audio before the damage comes first";
        AudioBlock block;
        EXPECT_EQ(broken->next(block), AudioSource::Result::Error) << "and the failure repeats";

        auto shortened = VorbisAudioSource::open(cut.string(), rate, 4);
        ASSERT_NE(shortened, nullptr);
        const Drained ended = drain(*shortened);
        EXPECT_EQ(ended.last, AudioSource::Result::End);
        // Divided by 2 for the channels, which holds at both rates: the song is stereo and
        // resampled output is too. At 44100 Hz, 352800 floats make 4 s.
        const double seconds = static_cast<double>(ended.samples.size()) / 2 / (rate ? rate : 44100);
        // Half the bytes hold about half of the 8 s; the bounds leave room for the headers and a
        // varying bit rate.
        EXPECT_GT(seconds, 3.0);
        EXPECT_LT(seconds, 4.1);
    }
}

TEST(VorbisAudioSource, ClosingWhileWorkersDecodeAheadReturnsPromptly) {
    TempDir dir;
    const fs::path ogg = makeOgg(dir, "long", 44100, 2, 20.0);
    auto source = VorbisAudioSource::open(ogg.string(), 11025, 4);
    ASSERT_NE(source, nullptr);
    // More than the 20 s song holds, so the look-ahead takes in all ten segments.
    source->expectSeconds(60);
    AudioBlock block;
    // Starts the workers; without this call there would be none to join.
    ASSERT_EQ(source->next(block), AudioSource::Result::Block);
    source.reset();  // must join its workers without waiting for the whole file
}

}  // namespace
}  // namespace kestrel
