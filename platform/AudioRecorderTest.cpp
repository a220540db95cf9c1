/*
 * Runs the recorder against a prepared capture device and then checks the file it leaves behind.
 * The main test records noise, reads the CAF file back and finds the place in the looped device
 * signal where the recording begins, so that a lost, repeated or swapped sample shows up as a
 * mismatch. The others cover a missing device, a path that cannot be created, refused settings and
 * the four-character codes. Preparing opens the device before the file, and the failure tests rely
 * on that order.
 */
#include "platform/AudioRecorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/CaptureFixture.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::CaptureFixture;
using test::TempDir;

// A file that cannot be opened leaves the samples empty, which the size check in the recording
// test catches.
struct ReadBack {
    SF_INFO info{};
    std::vector<int16_t> samples;
};

ReadBack readBack(const std::filesystem::path& path) {
    ReadBack result;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &result.info);
    if (!file) return result;
    // libsndfile counts frames, so the buffer needs frames times channels: 44100 stereo frames are
    // 88200 samples.
    result.samples.resize(static_cast<size_t>(result.info.frames * result.info.channels));
    sf_readf_short(file, result.samples.data(), result.info.frames);
    sf_close(file);
    return result;
}

// The 'desc' chunk of a CAF file: its format flags say little-endian with bit 1.
uint32_t cafFormatFlags(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Zero-filled, so a missing or very short file fails the comparisons below and gives
    // 0xffffffff.
    std::vector<unsigned char> head(64);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    if (std::memcmp(head.data(), "caff", 4) != 0 || std::memcmp(head.data() + 8, "desc", 4) != 0) return 0xffffffff;
    // The offsets add up to 32, well inside the 64 bytes read.
    const unsigned char* flags = head.data() + 8 + 12 + 8 + 4;  // chunk head, sample rate, format id
    // CAF header fields are big-endian whatever the byte order of the samples.
    return uint32_t(flags[0]) << 24 | uint32_t(flags[1]) << 16 | uint32_t(flags[2]) << 8 | flags[3];
}

// On Linux each entry there is a link to what the descriptor has open. A link that cannot be read
// gives an empty path, which does not match, instead of throwing.
bool fileIsOpenHere(const std::filesystem::path& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
}

// Noise, because a short stretch of it practically occurs at one place; a steady tone would match
// at many offsets.
std::filesystem::path makeNoise(const TempDir& dir) {
    const std::filesystem::path noise = dir / "noise.wav";
    if (test::runCommand("sox -q -n -r 44100 -c 2 -b 16 " + test::quoted(noise.string()) +
                         " synth 3 whitenoise vol 0.5 2>/dev/null") != 0)
        throw std::runtime_error("sox failed");
    return noise;
}

// Where `recorded` (interleaved, `channels` wide) starts in the looped device signal, or -1.
long offsetInLoop(const std::vector<int16_t>& signal, const std::vector<int16_t>& recorded, size_t start,
                  size_t channels) {
    // Compares 64 frames, which is 128 samples in stereo. The caller must make sure that many
    // follow the start. Offsets advance by whole frames, so left is not matched against right, and
    // indexes wrap because the signal loops.
    const size_t probe = 64 * channels;
    for (size_t offset = 0; offset < signal.size(); offset += channels) {
        bool same = true;
        for (size_t i = 0; i < probe && same; ++i) same = signal[(offset + i) % signal.size()] == recorded[start + i];
        if (same) return static_cast<long>(offset);
    }
    return -1;
}

TEST(AudioRecorderTest, RecordsTheDeviceSignalIntoACafFileOfTheSettingsFormat) {
    TempDir dir;
    // Declared after the folder, so it is destroyed before the folder that holds its noise file.
    CaptureFixture capture(makeNoise(dir));
    const std::filesystem::path path = dir / "output.caf";
    RecorderError error;
    auto recorder = AudioRecorder::create(path, RecordingSettings{}, error);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(recorder->prepareToRecord(error)) << error.description;
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(recorder->record());
    EXPECT_TRUE(recorder->isRecording());
    std::this_thread::sleep_for(600ms);
    // The noise is scaled to half of full scale, so its peak lies near 0.5 and 0.2 leaves a wide
    // margin. By now several meter windows have passed.
    EXPECT_GT(recorder->peakLevel(), 0.2f);
    std::this_thread::sleep_for(600ms);
    recorder->stop();
    EXPECT_FALSE(recorder->isRecording());
    // A descriptor still open here would mean that stop returned before the file was closed.
    EXPECT_FALSE(fileIsOpenHere(path));

    const ReadBack file = readBack(path);
    EXPECT_EQ(file.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_EQ(file.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ(file.info.channels, 2);
    EXPECT_EQ(file.info.samplerate, 44100);
    // The mask takes bit 0, floating point, and bit 1, little-endian; 2 means the second is set
    // and the first is not.
    EXPECT_EQ(cafFormatFlags(path) & 3u, 2u) << "integer samples, little-endian";
    // About the 1.2 s it ran, give or take the device's start and buffering.
    EXPECT_GT(file.info.frames, 44100 * 8 / 10);
    // The bounds are 35280 and 88200 frames, or 0.8 and 2 seconds.
    EXPECT_LT(file.info.frames, 44100 * 2);

    // Every captured sample arrived, in order: the file is one stretch of the looped signal.
    const std::vector<int16_t>& signal = capture.deviceSignal();
    // Counted in samples: 4410 stereo frames, a tenth of a second, are 8820 samples.
    const size_t skip = 2 * 4410;  // past whatever the device held before it started
    // Leaves room for the 128 samples offsetInLoop reads from the start position.
    ASSERT_GT(file.samples.size(), skip + 128);
    const long offset = offsetInLoop(signal, file.samples, skip, 2);
    ASSERT_GE(offset, 0) << "the recording does not match the device's signal";
    size_t mismatches = 0;
    // The first compared sample belongs at the found offset, hence i - skip, and the index wraps
    // where the noise starts over. Mismatches are counted so that a failure gives one number
    // instead of a message per sample.
    for (size_t i = skip; i < file.samples.size(); ++i)
        mismatches += file.samples[i] != signal[(size_t(offset) + i - skip) % signal.size()];
    EXPECT_EQ(mismatches, 0u);
}

TEST(AudioRecorderTest, WithoutACaptureDevicePreparingFailsWithACode) {
    TempDir dir;
    CaptureFixture capture(CaptureFixture::noDevice);
    const std::filesystem::path path = dir / "output.caf";
    RecorderError error;
    auto recorder = AudioRecorder::create(path, RecordingSettings{}, error);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->prepareToRecord(error));
    EXPECT_EQ(error.code, RecorderError::kNoCaptureDevice);
    EXPECT_FALSE(error.description.empty());
    // The failed preparation left no Capture, so record tries to prepare again and fails the same
    // way; stop then has nothing to do.
    EXPECT_FALSE(recorder->record());
    EXPECT_FALSE(recorder->isRecording());
    recorder->stop();
    // The device is looked up before the file is created, so a failure there leaves nothing on
    // disk.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AudioRecorderTest, AFileThatCannotBeCreatedFailsPreparing) {
    TempDir dir;
    CaptureFixture capture;
    RecorderError error;
    // The missing parent folder makes open fail, since O_CREAT creates the file but no folders.
    // The device must work here, or preparing would stop before it reached the file.
    auto recorder = AudioRecorder::create(dir / "missing-folder" / "output.caf", RecordingSettings{}, error);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->prepareToRecord(error));
    EXPECT_EQ(error.code, RecorderError::kFileNotCreated);
    EXPECT_NE(error.description.find("missing-folder"), std::string::npos);
}

TEST(AudioRecorderTest, SettingsItCannotWriteAreRefusedAtCreation) {
    struct Case {
        const char* what;
        RecordingSettings settings;
    };
    // Starts from the default settings, which are accepted, and changes one field, so each case
    // has a single reason to be refused.
    const auto with = [](auto change) {
        RecordingSettings settings;
        change(settings);
        return settings;
    };
    const Case cases[] = {
        {"float", with([](RecordingSettings& s) { s.linearPcmIsFloat = true; })},
        {"big-endian", with([](RecordingSettings& s) { s.linearPcmIsBigEndian = true; })},
        {"24 bits", with([](RecordingSettings& s) { s.linearPcmBitDepth = 24; })},
        {"not linear PCM", with([](RecordingSettings& s) { s.formatId = fourCharCode("aac "); })},
        {"three channels", with([](RecordingSettings& s) { s.numberOfChannels = 3; })},
        {"no rate", with([](RecordingSettings& s) { s.sampleRate = 0; })},
        {"fractional rate", with([](RecordingSettings& s) { s.sampleRate = 44100.5; })},
    };
    for (const Case& c : cases) {
        RecorderError error;
        // The path is not created, because create refuses the settings before anything is opened.
        EXPECT_FALSE(AudioRecorder::create("/tmp/never.caf", c.settings, error)) << c.what;
        EXPECT_EQ(error.code, RecorderError::kUnsupportedFormat) << c.what;
    }
}

TEST(AudioRecorderTest, FourCharCodesReadMostSignificantByteFirst) {
    // Written as plain numbers, here and for ABCD, so that fourCharCode and fourCharText cannot
    // pass by sharing the same wrong byte order.
    EXPECT_EQ(kAudioFormatLinearPcm, 1819304813u);
    EXPECT_STREQ(fourCharText(kAudioFormatLinearPcm).text, "lpcm");
    EXPECT_STREQ(fourCharText(RecorderError::kUnsupportedFormat).text, "fmt?");
    EXPECT_STREQ(fourCharText(0x41424344).text, "ABCD");
}

}  // namespace
}  // namespace kestrel
