/*
 * Records through MicrophoneInput from a capture fixture and judges the result from outside: by
 * the log lines in order, the header bytes of the CAF file, and the length and code the decoder
 * gets from it. The sandbox is set up first in each test, since it decides where the Documents
 * folder lies. Recordings last as long as the test really sleeps, so lengths are compared within
 * 0.3 s.
 */
#include "app/MicrophoneInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "app/AudioFileDecoder.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "tests/LogLines.h"
#include "tests/AudioFixtures.h"
#include "tests/CaptureFixture.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

using test::LogLines;

using namespace std::chrono_literals;
using test::CaptureFixture;
namespace fs = std::filesystem;

// The format description at the head of a CAF file, read as the file states it.
struct CafDescription {
    double sampleRate = 0;
    // Four characters are copied in; the fifth stays zero and ends the string.
    char formatId[5] = {};
    uint32_t formatFlags = 0, bytesPerPacket = 0, framesPerPacket = 0, channels = 0, bits = 0;
};

// Reads the first 52 bytes: 8 of file header, 12 of chunk header and 32 of description, which
// therefore starts at offset 20. A missing or foreign file fails the marker check and gives the
// zero defaults, which no expectation here accepts.
CafDescription describe(const fs::path& path) {
    CafDescription description;
    std::ifstream in(path, std::ios::binary);
    unsigned char head[52] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (std::memcmp(head, "caff", 4) != 0 || std::memcmp(head + 8, "desc", 4) != 0) return description;
    // The header is big-endian. Each byte is widened before the shift, as a byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    const auto word = [&](size_t at) {
        return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 | head[at + 3];
    };
    // The rate is a 64-bit float stored high word first: 44100.0 is 0x40E58880 followed by 0. Its
    // bits are copied, not converted, into the double.
    const uint64_t rateBits = uint64_t(word(20)) << 32 | word(24);
    std::memcpy(&description.sampleRate, &rateBits, sizeof rateBits);
    std::memcpy(description.formatId, head + 28, 4);
    description.formatFlags = word(32);
    description.bytesPerPacket = word(36);
    description.framesPerPacket = word(40);
    description.channels = word(44);
    description.bits = word(48);
    return description;
}

// The decoder delivers 11,025 samples per second, so 27,562 samples are about 2.5 s. A failed
// decode gives -1, which is outside the tolerance of each length expected here.
double secondsOf(const fs::path& path) {
    std::vector<float> pcm;
    if (!decodeFileToMono(path, pcm, 11025 * 60)) return -1;
    return pcm.size() / 11025.0;
}

fs::path recordingFile() { return Folders::documents() / "output.caf"; }

// Joins the path without encoding it, so it matches the log only while the sandbox path holds
// nothing that would be percent-encoded.
std::string urlLine() { return "url loc is file://" + recordingFile().string(); }

TEST(MicrophoneInputTest, ARecordingOfTheDeviceBecomesACompleteCafFileThatYieldsCodes) {
    test::XdgSandbox sandbox;
    test::TempDir dir;
    test::writeFloatWav(dir / "music.wav", 44100, 1, test::musicLike(44100 * 4, 44100));
    CaptureFixture capture(dir / "music.wav");
    LogLines log;
    MicrophoneInput microphone;
    EXPECT_FALSE(microphone.isRecording());

    microphone.startRecording();
    EXPECT_TRUE(microphone.isRecording());
    std::this_thread::sleep_for(800ms);
    // Read in the middle of the recording, once periods have been captured; the music must show as
    // a real level.
    EXPECT_GT(microphone.inputLevel(), 0.1f);
    std::this_thread::sleep_for(1700ms);
    microphone.stopRecording();
    EXPECT_FALSE(microphone.isRecording());

    EXPECT_EQ(log.all(), (std::vector<std::string>{"startRecording", urlLine(), "recording", "stopRecording",
                                                   "stopped"}));
    const CafDescription description = describe(recordingFile());
    EXPECT_EQ(description.sampleRate, 44100.0);
    EXPECT_STREQ(description.formatId, "lpcm");
    EXPECT_EQ(description.formatFlags, 2u) << "signed integer, little-endian";
    // One packet is one frame: 2 channels of 2 bytes each, though the source file is mono.
    EXPECT_EQ(description.bytesPerPacket, 4u);
    EXPECT_EQ(description.framesPerPacket, 1u);
    EXPECT_EQ(description.channels, 2u);
    EXPECT_EQ(description.bits, 16u);
    // The two sleeps add up to 0.8 + 1.7 s.
    EXPECT_NEAR(secondsOf(recordingFile()), 2.5, 0.3);
    EXPECT_FALSE(codegenForFile(recordingFile().string()).empty());
}

TEST(MicrophoneInputTest, AStopWithoutAStartOnlyLogs) {
    test::XdgSandbox sandbox;
    LogLines log;
    MicrophoneInput microphone;
    microphone.stopRecording();
    EXPECT_EQ(log.all(), (std::vector<std::string>{"stopRecording", "stopped"}));
    EXPECT_FALSE(fs::exists(recordingFile()));
    EXPECT_EQ(microphone.inputLevel(), 0.0f);
}

TEST(MicrophoneInputTest, ASecondStartReleasesTheFirstRecorderAndRecordsAfresh) {
    test::XdgSandbox sandbox;
    CaptureFixture capture;
    LogLines log;
    MicrophoneInput microphone;
    microphone.startRecording();
    std::this_thread::sleep_for(1000ms);
    // No stop comes first: the start itself releases the running recorder, which is why no
    // "stopRecording" line stands between the two starts. Had the file been kept and extended, it
    // would last about 2.2 s and not 1.2.
    microphone.startRecording();
    EXPECT_TRUE(microphone.isRecording());
    std::this_thread::sleep_for(1200ms);
    microphone.stopRecording();

    EXPECT_EQ(log.all(), (std::vector<std::string>{"startRecording", urlLine(), "recording", "startRecording",
                                                   urlLine(), "recording", "stopRecording", "stopped"}));
    // Only the second recording is in the file.
    EXPECT_NEAR(secondsOf(recordingFile()), 1.2, 0.3);
}

TEST(MicrophoneInputTest, WithoutACaptureDeviceTheStartFailsAndNoOldRecordingIsLeft) {
    test::XdgSandbox sandbox;
    CaptureFixture capture(CaptureFixture::noDevice);
    // Gives the start something to delete. The removal comes before the recorder is created, so
    // the file must be gone even though no recorder could be made.
    test::makeMusic(recordingFile(), 3.0, "-t caf");  // an earlier recording
    LogLines log;
    MicrophoneInput microphone;
    microphone.startRecording();
    EXPECT_FALSE(microphone.isRecording());
    microphone.stopRecording();

    // The error line ends with the error code as four characters, and the "recording" line follows
    // it as on a good start.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"startRecording", urlLine(),
                                                   "Error: No capture device is available [dev?])", "recording",
                                                   "stopRecording", "stopped"}));
    EXPECT_FALSE(fs::exists(recordingFile()));
    LogLines decoding;
    EXPECT_EQ(codegenForFile(recordingFile().string()), "");
}

TEST(MicrophoneInputTest, AFolderThatCannotHoldTheFileFailsTheStartWithItsCode) {
    test::XdgSandbox sandbox;
    CaptureFixture capture;
    // The Documents folder is a file here, so nothing can be created inside it.
    fs::create_directories(sandbox.root() / "data" / "kestrel");
    // The stream is a temporary and closes at the end of this statement, so the file is in place
    // before the start.
    std::ofstream(sandbox.root() / "data" / "kestrel" / "Documents") << "not a folder";
    LogLines log;
    MicrophoneInput microphone;
    microphone.startRecording();
    EXPECT_FALSE(microphone.isRecording());
    // Must hold before the lines are indexed: start, URL, error, "recording".
    ASSERT_EQ(log.all().size(), 4u);
    // Finding the text at position 0 means the line begins with it. The wording between this and
    // the code is left open.
    EXPECT_EQ(log.all()[2].rfind("Error: The file ", 0), 0u) << log.all()[2];
    EXPECT_NE(log.all()[2].find("[fil?])"), std::string::npos) << log.all()[2];
    EXPECT_EQ(log.all()[3], "recording");
}

}  // namespace
}  // namespace kestrel
