/*
 * Checks the code strings made from audio files against ones computed independently. Each test
 * writes its fixtures into a temporary directory, gets the expected samples from decodeFileToMono
 * or works them out itself, runs CodeGenerator on them directly and compares the result with what
 * the functions under test return for the file. Log lines are captured where their exact wording
 * and number matter, and stderr output is switched off in tests that don't look at them.
 */
#include "app/AudioFileDecoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "codegen/CodeGenerator.h"
#include "platform/ExtAudioFile.h"
#include "platform/Log.h"
#include "tests/LogLines.h"
#include "tests/AudioFixtures.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

using test::LogLines;

using test::TempDir;
namespace fs = std::filesystem;

// The expected code of the first `count` samples with start offset 0. The offset is part of the
// code string, so a window from later in a file needs its own CodeGenerator call.
std::string codeOf(const std::vector<float>& pcm, size_t count) {
    return CodeGenerator(pcm.data(), static_cast<unsigned>(count), 0).getCodeString();
}

// The bytes as they are on disk; binary mode keeps line ends from being translated.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AudioFileDecoder, RunsTheCodeGeneratorOnlyAboveOneSecond) {
    TempDir dir;
    // Two pairs on either side of the limit. At 44100 Hz four frames make one sample, so 44100
    // frames give 11025 samples, still too few, and 44104 give 11026, just enough.
    const struct {
        int rate;
        size_t frames;
        size_t samples;  // at 11025 Hz
    } cases[] = {{11025, 11025, 11025}, {11025, 11026, 11026}, {44100, 44100, 11025}, {44100, 44104, 11026}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate) + " Hz");
        const fs::path file = dir / (std::string("f") + std::to_string(c.rate) + "_" + std::to_string(c.frames));
        // Both channels carry the same signal, so mixing them gives back the original samples.
        test::writeFloatWav(file, c.rate, 2, [&] {
            std::vector<float> stereo;
            for (float s : test::musicLike(c.frames, c.rate)) stereo.insert(stereo.end(), {s, s});
            return stereo;
        }());
        std::vector<float> pcm;
        ASSERT_TRUE(decodeFileToMono(file.string(), pcm, 1 << 20));
        ASSERT_EQ(pcm.size(), c.samples) << "the fixture must turn into exactly this many samples";

        // Set up only now, just before the call under test, because the checks below compare the
        // whole captured list.
        LogLines log;
        const FileCodegen result = codegenForFileWithDetails(file.string());
        EXPECT_EQ(result.samples, c.samples);
        EXPECT_EQ(result.error, "");
        // Too few samples is no failure: nothing is logged, and the error checked above is empty
        // as well.
        if (c.samples <= 11025) {
            EXPECT_EQ(result.code, "");
            EXPECT_TRUE(log.all().empty());
        } else {
            EXPECT_EQ(result.code, codeOf(pcm, pcm.size()));
            EXPECT_EQ(log.all(), (std::vector<std::string>{"Doing codegen on 11026 samples...", "Done with codegen"}));
        }
    }
}

TEST(AudioFileDecoder, CodesOnlyTheFirstThirtySeconds) {
    TempDir dir;
    // 385998 samples, so the read loop has to cut a chunk when its buffer fills. The `exact` file
    // below holds just 330750, so every chunk fits and the loop ends on an empty read instead.
    const std::vector<float> music = test::musicLike(35 * 11025 + 123, 11025);
    const fs::path longer = dir / "longer";
    test::writeFloatWav(longer, 11025, 1, music);
    const fs::path exact = dir / "exact";
    test::writeFloatWav(exact, 11025, 1, std::vector<float>(music.begin(), music.begin() + 330750));

    std::vector<float> pcm;
    ASSERT_TRUE(decodeFileToMono(longer.string(), pcm, CodeGenerator::kMaxSamples));
    ASSERT_EQ(pcm.size(), music.size()) << "decodeFileToMono has no 30-second cap";
    const std::string firstThirty = codeOf(pcm, 330750);
    // If the longer recording gave the same code as its first 30 seconds, the comparisons below
    // could not tell whether the cut was made.
    ASSERT_NE(firstThirty, codeOf(pcm, pcm.size()));

    for (const fs::path& file : {longer, exact}) {
        SCOPED_TRACE(file.filename().string());
        LogLines log;
        const FileCodegen result = codegenForFileWithDetails(file.string());
        EXPECT_EQ(result.samples, 330750u);
        EXPECT_EQ(result.code, firstThirty);
        EXPECT_EQ(codegenForFile(file.string()), firstThirty);
        ASSERT_FALSE(log.all().empty());
        // codegenForFile has logged its own run by now, so only the first line is compared.
        EXPECT_EQ(log.all().front(), "Doing codegen on 330750 samples...");
    }
}

TEST(AudioFileDecoder, TheEndOfALongerFileIsItsLastThirtySecondsFromAWholeSecond) {
    TempDir dir;
    // 463550 samples are 132800 more than a window holds. That is 12 whole seconds and 500
    // samples, hence the offset 12 expected below.
    const std::vector<float> music = test::musicLike(42 * 11025 + 500, 11025);
    const fs::path longer = dir / "longer";
    test::writeFloatWav(longer, 11025, 1, music);
    const fs::path shorter = dir / "shorter";
    test::writeFloatWav(shorter, 11025, 1, std::vector<float>(music.begin(), music.begin() + 20 * 11025));
    std::vector<float> pcm;
    ASSERT_TRUE(decodeFileToMono(longer.string(), pcm, CodeGenerator::kMaxSamples));

    const FileCodegen end = codegenForFileEnd(longer.string());
    EXPECT_EQ(end.startOffset, 12);
    EXPECT_EQ(end.samples, 330750u);
    EXPECT_EQ(end.code, CodeGenerator(pcm.data() + 12 * 11025, 330750, 12).getCodeString());
    EXPECT_NE(end.code, CodeGenerator(pcm.data() + 12 * 11025, 330750, 0).getCodeString()) << "the offset is in it";

    // 20 seconds fit in the window, so this takes the path from the start of the file and has no
    // offset.
    const FileCodegen whole = codegenForFileEnd(shorter.string());
    EXPECT_EQ(whole.startOffset, 0);
    EXPECT_EQ(whole.code, codegenForFile(shorter.string()));
    // The decode fails first, so no window is computed from an empty sample list.
    EXPECT_TRUE(codegenForFileEnd((dir / "missing").string()).code.empty());
}

TEST(AudioFileDecoder, CodesTheMixOfBothChannels) {
    TempDir dir;
    // The code generator gets each frame as decodeFileToMono mixes it: the sum halved.
    const std::vector<float> music = test::musicLike(3 * 11025, 11025);
    std::vector<float> music2, expected;
    for (size_t i = 0; i < music.size(); ++i) {
        // The right channel is the left one reversed and quieter, so using one channel alone, or
        // adding without halving, would give other samples than expected.
        const float right = music[music.size() - 1 - i] * 0.3f;
        music2.insert(music2.end(), {music[i], right});
        expected.push_back((music[i] + right) * 0.5f);
    }
    const fs::path song = dir / "song";
    test::writeFloatWav(song, 11025, 2, music2);
    // This switch outlives the test, so it is turned back on at the end; a failing EXPECT does not
    // leave the test early.
    Log::setStderrEnabled(false);
    EXPECT_EQ(codegenForFile(song.string()), codeOf(expected, expected.size()));
    Log::setStderrEnabled(true);
}

TEST(AudioFileDecoder, FailuresGiveTheEmptyStringAndTheirLogLine) {
    TempDir dir;
    test::writeFloatWav(dir / "source.wav", 44100, 1, test::musicLike(4 * 44100, 44100));
    const fs::path damaged = dir / "damaged";
    test::ffmpegConvert(dir / "source.wav", damaged, "-f flac");
    // The damage begins halfway, leaving the start of the file intact. Opening it therefore
    // succeeds and the failure comes from a read, which is the third case below.
    test::scramble(damaged, fs::file_size(damaged) / 2, fs::file_size(damaged) / 10);
    std::ofstream(dir / "text") << "not audio at all\n";
    const std::string damagedBefore = contents(damaged);

    const std::string readFailed = "err on read " + std::to_string(ExtAudioFile::kReadFailed);
    const struct {
        fs::path file;
        std::string logged;
    } cases[] = {{dir / "missing", "open failed"}, {dir / "text", "open failed"}, {damaged, readFailed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        LogLines log;
        const FileCodegen result = codegenForFileWithDetails(c.file.string());
        EXPECT_EQ(result.code, "");
        EXPECT_NE(result.error, "");
        // One line for one failure. This is checked before the codegenForFile call, which logs the
        // same failure again.
        EXPECT_EQ(log.all(), std::vector<std::string>{c.logged});
        EXPECT_EQ(codegenForFile(c.file.string()), "");

        // Starts with one sample, so that the emptiness checked below shows the failed decode
        // cleared it.
        std::vector<float> pcm{1.0f};
        std::string error;
        EXPECT_FALSE(decodeFileToMono(c.file.string(), pcm, 1 << 20, &error));
        EXPECT_TRUE(pcm.empty());
        EXPECT_NE(error, "");
    }
    EXPECT_EQ(contents(damaged), damagedBefore) << "the file stays as it was";
}

TEST(AudioFileDecoder, CodesTheRecordingAndTheExportedSong) {
    TempDir dir;
    test::makeMusic(dir / "source.wav", 4, "-r 44100 -c 2");
    // Three containers and codecs, two of them lossy. The MP3 is written without an ID3v2 tag or a
    // Xing header and its name has no extension, so neither can help to recognise it.
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"output.caf", "-f caf -c:a pcm_s16le -ar 44100 -ac 2"},                               // the recorder's file
        {"temp_data", "-f mp3 -c:a libmp3lame -id3v2_version 0 -write_xing 0"},                // a bare MP3 export
        {"temp_data.m4a", "-f ipod -c:a aac"},
    };
    Log::setStderrEnabled(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        test::ffmpegConvert(dir / "source.wav", file, c.options);
        const FileCodegen result = codegenForFileWithDetails(file.string());
        EXPECT_EQ(result.error, "");
        EXPECT_GT(result.numCodes, 0);
        std::vector<float> pcm;
        // The limit equals the 30 second buffer, so both sides could work on the same samples even
        // if the file were longer.
        ASSERT_TRUE(decodeFileToMono(file.string(), pcm, 330750));
        // Four seconds are 44100 samples, and 100 may be missing. There is no upper bound, since
        // lossy encoders can add padding.
        ASSERT_GT(pcm.size(), 4 * 11025u - 100);
        EXPECT_EQ(result.code, codeOf(pcm, pcm.size()));
        EXPECT_FALSE(result.code.empty());
        // The file must still be there after both decodes.
        EXPECT_TRUE(fs::exists(file));
    }
    Log::setStderrEnabled(true);
}

}  // namespace
}  // namespace kestrel
