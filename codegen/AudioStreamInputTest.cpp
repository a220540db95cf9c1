/*
 * Checks both ways of filling a sample input: from a stream or command of raw 16-bit samples, and
 * from floats in memory. CommandInput lets a test choose the shell command, while streamOf and
 * samplesAsBytes build streams with known contents for ProcessFilePointer. The command tests run
 * printf through the shell, so they need a POSIX system.
 */
#include "codegen/AudioStreamInput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "codegen/AudioBufferInput.h"
#include "codegen/File.h"

namespace kestrel {
namespace {

// A sample input whose command prints raw 16-bit samples, as a file decoder's would.
class CommandInput : public AudioStreamInput {
public:
    explicit CommandInput(std::string command) : _Command(std::move(command)) {}
    std::string GetName() override { return "command"; }
    std::string GetCommandLine(const char*) override { return _Command; }

private:
    std::string _Command;
};

// The stream is rewound so that reading starts at the first byte; the caller must close it.
FILE* streamOf(const std::vector<unsigned char>& bytes) {
    FILE* stream = std::tmpfile();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

// Writes the low byte first: 1 becomes 01 00. The reader takes samples in the machine's own byte
// order, so the expected values hold on little-endian machines.
std::vector<unsigned char> samplesAsBytes(const std::vector<int16_t>& samples) {
    std::vector<unsigned char> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) & 0xff));
        bytes.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8));
    }
    return bytes;
}

TEST(AudioStreamInput, ReadsChunksOfRawSamples) {
    struct Case {
        size_t samples;
        bool oddByte;
    };
    // The sizes sit around the chunk limit: nothing, one sample, exactly one chunk, one sample
    // more, and two full chunks with 9500 samples left over (230000 - 2 * 110250).
    for (const Case c : {Case{0, false}, Case{1, true}, Case{110250, false}, Case{110251, false}, Case{230000, true}}) {
        std::vector<int16_t> samples(c.samples);
        // Steps of 37 from -32768 spread the values over the 16-bit range, so a lost or swapped
        // chunk shows up as a mismatch.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 65536 - 32768);
        std::vector<unsigned char> bytes = samplesAsBytes(samples);
        // Half a sample at the end must be dropped without changing the count or the result.
        if (c.oddByte) bytes.push_back(0x7f);
        FILE* stream = streamOf(bytes);
        CommandInput input("");
        EXPECT_TRUE(input.ProcessFilePointer(stream));
        std::fclose(stream);
        ASSERT_EQ(input.getNumSamples(), c.samples);
        EXPECT_NE(input.getSamples(), nullptr);
        for (size_t i = 0; i < c.samples; ++i) {
            ASSERT_EQ(input.getSamples()[i], static_cast<float>(samples[i]) / 32768.0f) << i;
        }
    }
}

TEST(AudioStreamInput, ConvertsTheExtremes) {
    FILE* stream = streamOf(samplesAsBytes({-32768, 32767, 0}));
    CommandInput input("");
    ASSERT_TRUE(input.ProcessFilePointer(stream));
    std::fclose(stream);
    EXPECT_EQ(input.getSamples()[0], -1.0f);
    // 32767 / 32768 is exactly representable as a float, so comparing for equality is sound.
    EXPECT_EQ(input.getSamples()[1], 0.999969482421875f);
    EXPECT_EQ(input.getSamples()[2], 0.0f);
}

TEST(AudioStreamInput, ProcessFileRunsTheCommandAndReportsItsStatus) {
    // The missing path is refused before the command is run, so the array stays null.
    CommandInput missing("printf 'ab'");
    EXPECT_FALSE(missing.ProcessFile("/nonexistent/kestrel/file"));
    EXPECT_EQ(missing.getSamples(), nullptr);

    // The octal escapes are the bytes 01 00 ff 7f, the samples 1 and 32767. "/" merely serves as a
    // path that exists; the command ignores it.
    CommandInput ok("printf '\\001\\000\\377\\177'");
    EXPECT_TRUE(ok.ProcessFile("/"));
    ASSERT_EQ(ok.getNumSamples(), 2u);
    EXPECT_EQ(ok.getSamples()[0], 1.0f / 32768.0f);

    CommandInput failing("printf '\\001\\000'; exit 3");
    EXPECT_FALSE(failing.ProcessFile("/"));
    EXPECT_EQ(failing.getNumSamples(), 1u);  // what was read stays
}

TEST(AudioBufferInput, CopiesTheCallersSamples) {
    AudioBufferInput input;
    EXPECT_EQ(input.GetName(), "direct buffer");
    EXPECT_EQ(input.GetCommandLine("anything.mp3"), "");
    std::vector<float> samples = {0.5f, -0.25f, 1.5f};
    input.LoadBuffer(samples.data(), 3);
    // Changing the source afterwards shows that the input holds its own copy.
    samples[0] = 9.0f;
    EXPECT_EQ(input.getSamples()[0], 0.5f);
    EXPECT_EQ(input.getNumSamples(), 3u);

    AudioBufferInput empty;
    empty.LoadBuffer(nullptr, 0);
    EXPECT_EQ(empty.getNumSamples(), 0u);
    // Even an empty load allocates, so a null array means that nothing was loaded.
    EXPECT_NE(empty.getSamples(), nullptr);
}

TEST(File, Exists) {
    EXPECT_TRUE(File::Exists("/"));
    EXPECT_FALSE(File::Exists("/nonexistent/kestrel/file"));
}

}  // namespace
}  // namespace kestrel
