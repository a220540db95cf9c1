/*
 * Runs the reader over files made on the spot: formats converted by ffmpeg, WAVs written sample by
 * sample, and damaged, mislabelled or non-audio files. Most tests go through decodeAll, which
 * reads to the end in chunks of a chosen size, checks the promises of read on each one and
 * collects the two channels. Expected lengths follow from the client rate of 11025 frames a
 * second. Exact comparison is used where no lossy codec lies between, and correlation and level
 * where one does.
 */
#include "platform/ExtAudioFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "platform/FfmpegAudioSource.h"
#include "tests/AudioFixtures.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

struct Decoded {
    // Neither kOk nor one of the reader's own codes, so a result that was not filled in cannot
    // pass for a success.
    ExtAudioFile::Status openStatus = -1;
    ExtAudioFile::Status readStatus = 0;
    std::vector<float> left, right;
    int goodReads = 0;
    bool failureRepeats = false;  // a read after a failed one fails too, with 0 frames
};

// Null means the open failed. If only setting the format fails, the reader still comes back, so
// callers look at the status as well.
std::unique_ptr<ExtAudioFile> openWithClientFormat(const fs::path& path, ExtAudioFile::Status& status) {
    std::unique_ptr<ExtAudioFile> file;
    status = ExtAudioFile::open(path.string(), file);
    if (status != ExtAudioFile::kOk) return nullptr;
    const AudioStreamDescription format = ExtAudioFile::stereoFloatClientFormat();
    status = file->setProperty(ExtAudioFile::kClientDataFormatProperty, sizeof format, &format);
    return file;
}

// Reads the whole file in reads of `chunkFrames`, checking the read contract on the way.
Decoded decodeAll(const fs::path& path, uint32_t chunkFrames = 11025) {
    Decoded result;
    auto file = openWithClientFormat(path, result.openStatus);
    if (!file || result.openStatus != ExtAudioFile::kOk) return result;
    // The two extra floats at the end stand guard: 7.0 lies outside the usual range of samples, so
    // an overrun shows.
    std::vector<float> chunk(2 * static_cast<size_t>(chunkFrames) + 2, 7.0f);
    for (;;) {
        AudioBufferList list;
        list.numberBuffers = 1;
        // Filled in again on each pass, because read replaces the room in dataByteSize with the
        // bytes delivered. A frame is two floats, 8 bytes.
        list.buffers[0] = {2, chunkFrames * 8, chunk.data()};
        uint32_t frames = chunkFrames;
        result.readStatus = file->read(frames, list);
        if (result.readStatus != ExtAudioFile::kOk) {
            EXPECT_EQ(frames, 0u);
            frames = chunkFrames;
            // The failed read left a dataByteSize of 0. The reader checks its remembered failure
            // before the room, so the same status is still due, not kBadBufferList.
            result.failureRepeats = file->read(frames, list) == result.readStatus && frames == 0;
            break;
        }
        EXPECT_LE(frames, chunkFrames);
        EXPECT_EQ(list.buffers[0].dataByteSize, frames * 8);
        EXPECT_EQ(chunk[2 * chunkFrames], 7.0f) << "wrote past the frames asked for";
        // The end of the file is kOk with 0 frames; such a read is not counted as a good one.
        if (frames == 0) break;
        ++result.goodReads;
        for (uint32_t i = 0; i < frames; ++i) {
            result.left.push_back(chunk[2 * i]);
            result.right.push_back(chunk[2 * i + 1]);
        }
    }
    return result;
}

// The best normalised correlation of b against a within +-maxLag samples.
double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b, int maxLag) {
    // Starting from 0 means that signals which only correlate negatively score 0.
    double best = 0;
    // Each lag shifts b against a, to make up for the delay a codec adds.
    for (int lag = -maxLag; lag <= maxLag; lag += 1) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            const long j = static_cast<long>(i) + lag;
            // Only the overlap counts, in the energies too, so a shift does not lower the score by
            // itself.
            if (j < 0 || j >= static_cast<long>(b.size())) continue;
            ab += a[i] * b[static_cast<size_t>(j)];
            aa += a[i] * a[i];
            bb += b[static_cast<size_t>(j)] * b[static_cast<size_t>(j)];
        }
        // Dividing by both energies takes the level out: a copy at half volume still scores 1.
        // Silence is skipped, as it would divide by zero.
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

// Two seconds of stereo music at 44.1 kHz (right a quieter copy of left), float WAV.
fs::path makeStereoSource(const TempDir& dir) {
    // 88200 frames at 44100 Hz are two seconds, which become 22050 frames at the client rate.
    const std::vector<float> mono = test::musicLike(88200, 44100);
    std::vector<float> stereo;
    for (float s : mono) {
        stereo.push_back(s);
        // The halved right channel shows up swapped or merged channels, and gives the level ratio
        // of 0.5 tested later.
        stereo.push_back(s * 0.5f);
    }
    const fs::path source = dir / "source.wav";
    test::writeFloatWav(source, 44100, 2, stereo);
    return source;
}

TEST(ExtAudioFile, RecognisesEveryFormatByContentWithoutExtension) {
    TempDir dir;
    const fs::path source = makeStereoSource(dir);
    struct Case {
        const char* name;
        const char* options;
        bool lossless;
    };
    // The lossless cases all store 16-bit samples, as the reference does, so they can match it
    // exactly.
    const Case cases[] = {
        {"wav", "-f wav -c:a pcm_s16le", true},
        {"aiff", "-f aiff -c:a pcm_s16be", true},
        {"caf", "-f caf -c:a pcm_s16le", true},
        {"flac", "-f flac -sample_fmt s16", true},
        {"mp3", "-f mp3 -c:a libmp3lame -b:a 128k", false},
        {"temp_data", "-f mp3 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0", false},  // bare stream
        {"m4a", "-f ipod -c:a aac -b:a 128k", false},
        {"adts", "-f adts -c:a aac -b:a 128k", false},
        {"vorbis", "-f ogg -c:a libvorbis", false},
        {"opus", "-f ogg -c:a libopus", false},
    };
    const fs::path reference = dir / "reference";
    test::ffmpegConvert(source, reference, "-f wav -c:a pcm_s16le");
    // The expected samples come from the reader too, so the lossless cases compare one container
    // with another and leave out the 16-bit rounding and the resampling, which are the same for
    // all.
    const Decoded expected = decodeAll(reference);
    ASSERT_EQ(expected.openStatus, ExtAudioFile::kOk);
    ASSERT_EQ(expected.left.size(), 22050u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no extension on the name, the format can be told only from the content; the -f
        // option tells ffmpeg what to write.
        const fs::path file = dir / c.name;  // no extension
        test::ffmpegConvert(source, file, c.options);
        const Decoded decoded = decodeAll(file);
        ASSERT_EQ(decoded.openStatus, ExtAudioFile::kOk);
        EXPECT_EQ(decoded.readStatus, ExtAudioFile::kOk);
        if (c.lossless) {
            EXPECT_EQ(decoded.left, expected.left);
            EXPECT_EQ(decoded.right, expected.right);
        } else {
            // Codec delay and padding shift and lengthen the stream a little.
            EXPECT_NEAR(static_cast<double>(decoded.left.size()), 22050.0, 1500.0);
            // 400 frames at 11025 Hz allow a shift of about 36 ms either way.
            EXPECT_GT(bestCorrelation(expected.left, decoded.left, 400), 0.9);
            // The source's right channel is half as loud as its left, and a lossy codec should
            // keep that ratio closely.
            EXPECT_NEAR(rms(decoded.right) / rms(decoded.left), 0.5, 0.05);
        }
    }
}

TEST(ExtAudioFile, ResamplesAsOneStreamWhateverTheReadSizes) {
    TempDir dir;
    const fs::path file = dir / "song";
    test::ffmpegConvert(makeStereoSource(dir), file, "-f ogg -c:a libvorbis");
    // The same file is read in one-second chunks, in chunks of 257 frames that fit no round block
    // size, and frame by frame; state lost between reads would make the results differ.
    const Decoded whole = decodeAll(file, 11025);
    const Decoded small = decodeAll(file, 257);
    const Decoded single = decodeAll(file, 1);
    // Keeps the comparisons below from passing on empty results.
    ASSERT_GT(whole.left.size(), 20000u);
    EXPECT_EQ(small.left, whole.left);
    EXPECT_EQ(small.right, whole.right);
    EXPECT_EQ(single.left, whole.left);
}

TEST(ExtAudioFile, LengthsConvertToTheClientRateAndEndWithTheResamplerFlushed) {
    TempDir dir;
    // The expected length is frames * 11025 / rate: 44104 frames at 44100 Hz give 11026, and 8000
    // at 8000 Hz give 11025. At the client rate the count stays as it is.
    const struct {
        int rate;
        size_t frames;
        size_t expected;
    } cases[] = {{11025, 11025, 11025}, {11025, 11026, 11026}, {44100, 44100, 11025},
                 {44100, 44104, 11026}, {48000, 48000, 11025}, {8000, 8000, 11025}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const fs::path file = dir / ("len" + std::to_string(c.rate) + "_" + std::to_string(c.frames));
        test::writeFloatWav(file, c.rate, 1, test::musicLike(c.frames, c.rate));
        const Decoded decoded = decodeAll(file);
        ASSERT_EQ(decoded.openStatus, ExtAudioFile::kOk);
        EXPECT_EQ(decoded.left.size(), c.expected);
        // The filter's tail comes out at the end rather than being dropped.
        EXPECT_GT(std::fabs(decoded.left[c.expected - 300]), 0.0f);
    }
}

TEST(ExtAudioFile, MonoGivesBothChannelsItsSamples) {
    TempDir dir;
    const std::vector<float> samples = test::musicLike(12000, 11025);
    const fs::path file = dir / "mono";
    test::writeFloatWav(file, 11025, 1, samples);
    const Decoded decoded = decodeAll(file);
    ASSERT_EQ(decoded.openStatus, ExtAudioFile::kOk);
    // Equal to the last bit: at the client rate the samples must come through unfiltered, and a
    // mono signal is not scaled when it is spread to two channels.
    EXPECT_EQ(decoded.left, samples);
    EXPECT_EQ(decoded.right, samples);
}

TEST(ExtAudioFile, MixesSixChannelsDownToStereo) {
    TempDir dir;
    const std::vector<float> tone = test::musicLike(11025, 11025);
    // Channel order of a six-channel file: front left, front right, centre, LFE, back left, back right.
    const struct {
        // Channel 3, the LFE, has no case, so nothing is claimed about where it goes.
        int channel;
        bool left, right;
    } cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {4, true, false}, {5, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("signal in channel " + std::to_string(c.channel));
        std::vector<float> interleaved(tone.size() * 6, 0.0f);
        // Sample c of frame i lies at 6 * i + c; the other five channels stay silent, so what is
        // heard on each side comes from this one.
        for (size_t i = 0; i < tone.size(); ++i) interleaved[6 * i + static_cast<size_t>(c.channel)] = tone[i];
        const fs::path file = dir / ("six" + std::to_string(c.channel));
        test::writeFloatWav(file, 11025, 6, interleaved);
        const Decoded decoded = decodeAll(file);
        ASSERT_EQ(decoded.openStatus, ExtAudioFile::kOk);
        ASSERT_EQ(decoded.left.size(), tone.size());
        // 0.05 separates a channel that carries the tone from a silent one, whatever gain the mix
        // applies.
        EXPECT_EQ(rms(decoded.left) > 0.05, c.left);
        EXPECT_EQ(rms(decoded.right) > 0.05, c.right);
        // The mix may lower a channel but not raise it; 1% is left for rounding.
        EXPECT_LE(rms(decoded.left), rms(tone) * 1.01);
    }
}

TEST(ExtAudioFile, AcceptsOnlyTheStereoFloatClientFormat) {
    TempDir dir;
    const fs::path file = dir / "song";
    test::writeFloatWav(file, 11025, 1, test::musicLike(11025, 11025));
    std::unique_ptr<ExtAudioFile> reader;
    ASSERT_EQ(ExtAudioFile::open(file.string(), reader), ExtAudioFile::kOk);

    const AudioStreamDescription client = ExtAudioFile::stereoFloatClientFormat();
    EXPECT_EQ(client.sampleRate, 11025.0);
    EXPECT_EQ(client.formatId, fourCharCode("lpcm"));
    // Float (1) and packed (8) together.
    EXPECT_EQ(client.formatFlags, 9u);
    EXPECT_EQ(client.bytesPerPacket, 8u);
    EXPECT_EQ(client.framesPerPacket, 1u);
    EXPECT_EQ(client.bytesPerFrame, 8u);
    EXPECT_EQ(client.channelsPerFrame, 2u);
    EXPECT_EQ(client.bitsPerChannel, 32u);

    // Reads need the client format first.
    float buffer[16];
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0] = {2, sizeof buffer, buffer};
    // Eight stereo frames are 16 floats, exactly the buffer, so the refusal can only come from the
    // missing client format.
    uint32_t frames = 8;
    EXPECT_NE(reader->read(frames, list), ExtAudioFile::kOk);
    EXPECT_EQ(frames, 0u);

    // Each entry changes a copy of the accepted format in one respect, adjusting the sizes that go
    // with it, so that a refusal points to that respect.
    const std::map<std::string, void (*)(AudioStreamDescription&)> refused = {
        {"mono", [](AudioStreamDescription& f) { f.channelsPerFrame = 1, f.bytesPerFrame = f.bytesPerPacket = 4; }},
        {"44.1 kHz", [](AudioStreamDescription& f) { f.sampleRate = 44100; }},
        {"16-bit integer", [](AudioStreamDescription& f) {
             f.formatFlags = 12, f.bitsPerChannel = 16, f.bytesPerFrame = f.bytesPerPacket = 4;
         }},
        {"non-interleaved", [](AudioStreamDescription& f) { f.formatFlags |= 1u << 5; }},
        {"big-endian", [](AudioStreamDescription& f) { f.formatFlags |= 2; }},
        {"not linear PCM", [](AudioStreamDescription& f) { f.formatId = fourCharCode(".mp3"); }},
        {"reserved set", [](AudioStreamDescription& f) { f.reserved = 1; }},
    };
    for (const auto& [name, change] : refused) {
        SCOPED_TRACE(name);
        AudioStreamDescription format = client;
        change(format);
        EXPECT_EQ(reader->setProperty(ExtAudioFile::kClientDataFormatProperty, sizeof format, &format),
                  ExtAudioFile::kUnsupportedFormat);
    }
    // 36 bytes instead of 40: the size is checked before the contents are read, so the right
    // contents do not help.
    EXPECT_EQ(reader->setProperty(ExtAudioFile::kClientDataFormatProperty, 36, &client),
              ExtAudioFile::kBadPropertySize);
    EXPECT_EQ(reader->setProperty(fourCharCode("abcd"), sizeof client, &client), ExtAudioFile::kUnknownProperty);
    // Comes last to show that the refusals before it left the reader able to take the right
    // format.
    EXPECT_EQ(reader->setProperty(ExtAudioFile::kClientDataFormatProperty, sizeof client, &client), ExtAudioFile::kOk);
}

TEST(ExtAudioFile, DeliversNoMoreThanAskedOrRoomForAndZeroAtTheEnd) {
    TempDir dir;
    const fs::path file = dir / "song";
    // Mono at the client rate, so no resampling changes the count and exactly 1000 frames must
    // come out.
    test::writeFloatWav(file, 11025, 1, test::musicLike(1000, 11025));
    ExtAudioFile::Status status;
    auto reader = openWithClientFormat(file, status);
    ASSERT_EQ(status, ExtAudioFile::kOk);

    std::vector<float> buffer(2 * 1000);
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0] = {2, 2 * 8, buffer.data()};  // room for two frames only
    uint32_t frames = 500;
    ASSERT_EQ(reader->read(frames, list), ExtAudioFile::kOk);
    // The room decides here, not the 500 frames asked for.
    EXPECT_EQ(frames, 2u);

    // The two frames just read count towards the total.
    size_t total = 2;
    // After 2, 7 and 300 frames, 691 are left; the last request exceeds both these and the room
    // for 1000, and must stop at the end of the file.
    for (uint32_t asked : {7u, 300u, 11025u}) {
        list.buffers[0] = {2, static_cast<uint32_t>(buffer.size() * 4), buffer.data()};
        frames = asked;
        ASSERT_EQ(reader->read(frames, list), ExtAudioFile::kOk);
        EXPECT_LE(frames, asked);
        total += frames;
    }
    EXPECT_EQ(total, 1000u);
    // The end is no error and can be read again and again.
    for (int again = 0; again < 3; ++again) {
        list.buffers[0].dataByteSize = static_cast<uint32_t>(buffer.size() * 4);  // out: the bytes delivered
        frames = 100;
        EXPECT_EQ(reader->read(frames, list), ExtAudioFile::kOk);
        EXPECT_EQ(frames, 0u);
    }

    list.buffers[0].dataByteSize = static_cast<uint32_t>(buffer.size() * 4);
    // Copies of the list, each with one flaw, so the good one can serve for the closed reader
    // below.
    AudioBufferList mono = list;
    mono.buffers[0].numberChannels = 1;
    frames = 10;
    EXPECT_EQ(reader->read(frames, mono), ExtAudioFile::kBadBufferList);
    AudioBufferList tooSmall = list;
    // One byte short of a frame. Answering kOk with 0 frames would look like the end of the file.
    tooSmall.buffers[0].dataByteSize = 7;
    frames = 10;
    EXPECT_EQ(reader->read(frames, tooSmall), ExtAudioFile::kBadBufferList);
    reader->close();
    frames = 10;
    // The list and request are good, so kClosed can only come from the close.
    EXPECT_EQ(reader->read(frames, list), ExtAudioFile::kClosed);
}

TEST(ExtAudioFile, FallsBackToLibsndfileForFilesFfmpegRefuses) {
    TempDir dir;
    const fs::path file = dir / "matlab";  // a MATLAB 5 sound file: libsndfile reads it, FFmpeg does not
    const std::vector<float> samples = test::musicLike(22050, 22050);
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    // 32-bit float samples in the MATLAB container.
    info.format = SF_FORMAT_MAT5 | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr);
    sf_writef_float(out, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(out);

    // The premise of the test: if FFmpeg took the file, the fallback would not be reached.
    ASSERT_EQ(FfmpegAudioSource::open(file.string()), nullptr);
    const Decoded decoded = decodeAll(file);
    ASSERT_EQ(decoded.openStatus, ExtAudioFile::kOk);
    EXPECT_EQ(decoded.readStatus, ExtAudioFile::kOk);
    // 22050 frames at 22050 Hz are one second, 11025 client frames, so the resampling works on
    // this path too.
    EXPECT_EQ(decoded.left.size(), 11025u);
    EXPECT_EQ(decoded.left, decoded.right);
    EXPECT_GT(rms(decoded.left), 0.05);
}

TEST(ExtAudioFile, ReadsTheOggVorbisSongsFfmpegRefusesAtTheHeader) {
    const fs::path song = "/usr/share/hyperrogue/music/hr-savino-ocean.ogg";
    // Needs a song from an installed package, so the test is skipped on machines without it.
    if (!fs::exists(song)) GTEST_SKIP() << "hyperrogue-music is not installed";
    // Shows that FFmpeg refuses this song, so the reader below must have got it from another
    // decoder.
    ASSERT_EQ(FfmpegAudioSource::open(song.string()), nullptr);
    ExtAudioFile::Status status;
    auto reader = openWithClientFormat(song, status);
    ASSERT_EQ(status, ExtAudioFile::kOk);
    std::vector<float> buffer(2 * 11025);
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0] = {2, static_cast<uint32_t>(buffer.size() * 4), buffer.data()};
    uint32_t frames = 11025;
    ASSERT_EQ(reader->read(frames, list), ExtAudioFile::kOk);
    // A request for one second is met in full: a short count would mean the song had ended.
    EXPECT_EQ(frames, 11025u);
}

TEST(ExtAudioFile, AFileThatClaimsAnAbsurdRateIsRefusedRatherThanResampled) {
    // WAV headers of 44 bytes, 8-bit mono, and a little data: resampling from 558 MHz once
    // took 2 GB and 18 s; from 1 Hz (as a 2 KB file of another format claimed, found by
    // fuzzing) each frame gives 11025 and a few thousand took 1 GB.
    TempDir dir;
    // Little-endian bytes, lowest first, as the RIFF format wants them whatever the machine's own
    // order.
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // In unsigned 8-bit PCM 0x80 is the middle value, that is silence.
    const std::string data(2400, '\x80');
    // One rate far too high and two too low.
    for (uint32_t rate : {0x214bff7fu, 1u, 999u}) {
        SCOPED_TRACE(rate);
        // The RIFF size leaves out its own first 8 bytes: 44 + 2400 - 8 = 2436. With one byte to a
        // frame, the byte rate equals the sample rate, hence the rate twice.
        const std::string wav = "RIFF" + le32(36 + data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                                le32(rate) + le32(rate) + le16(1) + le16(8) + "data" + le32(data.size()) + data;
        // The temporary stream closes at the end of the statement, so the data is on file before
        // the reader opens it.
        std::ofstream(dir / "absurd.wav", std::ios::binary) << wav;
        std::unique_ptr<ExtAudioFile> reader;
        const ExtAudioFile::Status opened = ExtAudioFile::open((dir / "absurd.wav").string(), reader);
        // Two outcomes are right: a decoder refuses the header when opening, or it accepts it and
        // the reader's rate check turns down the first block.
        if (opened == ExtAudioFile::kOk) {
            const AudioStreamDescription format = ExtAudioFile::stereoFloatClientFormat();
            ASSERT_EQ(reader->setProperty(ExtAudioFile::kClientDataFormatProperty, sizeof format, &format),
                      ExtAudioFile::kOk);
            std::vector<float> chunk(2 * 4096);
            AudioBufferList list;
            list.numberBuffers = 1;
            list.buffers[0].numberChannels = 2;
            list.buffers[0].dataByteSize = static_cast<uint32_t>(chunk.size() * sizeof(float));
            list.buffers[0].data = chunk.data();
            uint32_t frames = 4096;
            EXPECT_EQ(reader->read(frames, list), ExtAudioFile::kReadFailed);
        } else {
            EXPECT_EQ(opened, ExtAudioFile::kNotAudio);
        }
    }
}

TEST(ExtAudioFile, OpenFailsWithAReasonForWhatIsNoAudioFile) {
    TempDir dir;
    std::ofstream(dir / "empty").close();
    std::ofstream(dir / "text") << "just some words, nothing to hear\n";
    fs::create_directory(dir / "folder");
    // No one writes to this FIFO, so a decoder that opened it for reading would wait forever; the
    // reader must turn it down before trying any.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The folder gets past the check for regular files and is refused by the decoders, hence
    // kNotAudio; "missing/inside" fails already at its parent.
    const struct {
        const char* name;
        ExtAudioFile::Status status;
    } cases[] = {{"missing", ExtAudioFile::kFileNotFound},
                 {"fifo", ExtAudioFile::kNotRegularFile},
                 {"empty", ExtAudioFile::kNotAudio},
                 {"text", ExtAudioFile::kNotAudio},
                 {"folder", ExtAudioFile::kNotAudio},
                 {"missing/inside", ExtAudioFile::kFileNotFound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ExtAudioFile> reader;
        EXPECT_EQ(ExtAudioFile::open((dir / c.name).string(), reader), c.status);
        // A failed open must not leave a half-made reader behind.
        EXPECT_EQ(reader, nullptr);
    }
}

TEST(ExtAudioFile, TakesANameAsALocalPathEvenWhenItLooksLikeAUrl) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    // The name has to be relative to begin with "http:", so the test works inside the temporary
    // folder for a while.
    fs::current_path(dir.path());
    test::writeFloatWav("http:song", 11025, 1, test::musicLike(2000, 11025));
    const Decoded decoded = decodeAll("http:song");
    std::unique_ptr<ExtAudioFile> reader;
    // Taken as a path this names a file in folders that do not exist, so kFileNotFound shows it
    // was not treated as a network address.
    const ExtAudioFile::Status remote = ExtAudioFile::open("http://127.0.0.1:9/song.wav", reader);
    // Restored before the checks, so that the folder is back whatever they find.
    fs::current_path(previous);
    EXPECT_EQ(decoded.openStatus, ExtAudioFile::kOk);
    EXPECT_EQ(decoded.left.size(), 2000u);
    EXPECT_EQ(remote, ExtAudioFile::kFileNotFound);
}

TEST(ExtAudioFile, DamagedFilesEndOrFailButNeverCrash) {
    TempDir dir;
    const fs::path source = dir / "source.wav";
    test::writeFloatWav(source, 44100, 1, test::musicLike(4 * 44100, 44100));
    // Prefix: a clean end with fewer frames. ReadFails: good reads, then a lasting failure.
    // Either: both outcomes are accepted.
    enum class Expect { Prefix, ReadFails, Either };
    const struct {
        const char* name;
        const char* options;
        double keep;         // truncated to this share of its size (1 = whole)
        double scrambleAt;   // scrambled from this share of its size for 10% (0 = not)
        Expect expect;
        double shortest;     // of a prefix, in seconds (Ogg loses its whole last page)
    } cases[] = {
        {"wav-cut", "-f wav -c:a pcm_s16le", 0.55, 0, Expect::Prefix, 2.1},
        {"flac-cut", "-f flac", 0.55, 0, Expect::Prefix, 1.8},
        {"mp3-cut", "-f mp3 -c:a libmp3lame", 0.55, 0, Expect::Prefix, 1.8},
        {"ogg-cut", "-f ogg -c:a libvorbis", 0.55, 0, Expect::Prefix, 0.9},
        {"flac-damaged", "-f flac", 1, 0.5, Expect::ReadFails, 0},
        {"mp3-damaged", "-f mp3 -c:a libmp3lame", 1, 0.5, Expect::Either, 0},
        {"aac-damaged", "-f adts -c:a aac", 1, 0.5, Expect::Either, 0},
        {"wav-header", "-f wav -c:a pcm_s16le", 1, 0.0001, Expect::Either, 0},
        {"ogg-header", "-f ogg -c:a libvorbis", 1, 0.001, Expect::Either, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        test::ffmpegConvert(source, file, c.options);
        const size_t size = fs::file_size(file);
        if (c.keep < 1) test::truncateTo(file, static_cast<size_t>(static_cast<double>(size) * c.keep));
        if (c.scrambleAt > 0) {
            // The + 1 makes sure that at least one byte is scrambled, however small the file.
            test::scramble(file, static_cast<size_t>(static_cast<double>(size) * c.scrambleAt), size / 10 + 1);
        }
        // Chunks of 2048 frames, about 0.19 s each, make the number of good reads a rough measure
        // of how far decoding got.
        const Decoded decoded = decodeAll(file, 2048);
        // An Either case checks nothing more here: it has passed once decodeAll returns with the
        // read contract kept.
        if (c.expect == Expect::Prefix) {
            ASSERT_EQ(decoded.openStatus, ExtAudioFile::kOk);
            EXPECT_EQ(decoded.readStatus, ExtAudioFile::kOk);
            EXPECT_GE(decoded.left.size(), static_cast<size_t>(c.shortest * 11025));
            // At most 0.56 of the 4 s, or 24696 frames: a little above the share kept, so a cut
            // file cannot be padded to its full length.
            EXPECT_LE(decoded.left.size(), static_cast<size_t>(0.56 * 4 * 11025));
        } else if (c.expect == Expect::ReadFails) {
            ASSERT_EQ(decoded.openStatus, ExtAudioFile::kOk);
            EXPECT_EQ(decoded.readStatus, ExtAudioFile::kReadFailed);
            EXPECT_TRUE(decoded.failureRepeats);
            // Half of the 44100 client frames make about ten reads, so more than five shows that
            // the part before the damage was delivered.
            EXPECT_GT(decoded.goodReads, 5) << "the damage lies in the middle";
        }
    }
}

}  // namespace
}  // namespace kestrel
