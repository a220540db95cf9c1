/*
 * Makes audio inputs for tests and damages them on purpose. Samples are synthesised in memory or
 * supplied by the caller, written out as a float WAV, and turned into other formats by ffmpeg
 * through the shell. The last two functions change an existing file in place, to imitate corrupt
 * or cut-off audio.
 */
#include "tests/AudioFixtures.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/Fixtures.h"

namespace kestrel::test {
namespace {

void putLittle(std::string& out, uint32_t value, int bytes) {
    // Lowest byte first, whatever the host's byte order: 44100 (0xAC44) in 4 bytes gives 44 AC 00
    // 00. `bytes` must not exceed 4, the width of the value.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::vector<float> musicLike(size_t frames, int sampleRate) {
    static const double kNotes[] = {220.0, 329.63, 261.63, 392.0, 293.66, 440.0, 349.23, 523.25};
    std::vector<float> samples(frames);
    // At 44100 Hz a note lasts 11025 frames, so frame 22050 starts note 2, at 261.63 Hz. The rate
    // must be at least 4, or the divisions below are by zero.
    const size_t noteLength = static_cast<size_t>(sampleRate) / 4;
    for (size_t i = 0; i < frames; ++i) {
        const size_t note = i / noteLength;
        const double t = static_cast<double>(i % noteLength) / sampleRate;
        const double pitch = kNotes[note % 8];
        const double envelope = std::exp(-t * 12.0);
        const double tone = std::sin(2 * M_PI * pitch * t) + 0.5 * std::sin(2 * M_PI * 2 * pitch * t) +
                            0.25 * std::sin(2 * M_PI * 3.01 * pitch * t);
        samples[i] = static_cast<float>(0.45 * envelope * tone);
    }
    return samples;
}

void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels,
                   const std::vector<float>& interleaved) {
    const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * sizeof(float));
    std::string header = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk's header make 36.
    putLittle(header, 36 + dataBytes, 4);
    header += "WAVEfmt ";
    putLittle(header, 16, 4);
    putLittle(header, 3, 2);  // IEEE float
    putLittle(header, static_cast<uint32_t>(channels), 2);
    putLittle(header, static_cast<uint32_t>(sampleRate), 4);
    putLittle(header, static_cast<uint32_t>(sampleRate * channels * 4), 4);
    putLittle(header, static_cast<uint32_t>(channels * 4), 2);
    putLittle(header, 32, 2);
    header += "data";
    putLittle(header, dataBytes, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (float sample : interleaved) {
        uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        std::string word;
        putLittle(word, bits, 4);
        out.write(word.data(), 4);
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void ffmpegConvert(const std::filesystem::path& source, const std::filesystem::path& target,
                   const std::string& outputOptions) {
    // The options go in unquoted so that the shell splits them into separate arguments; the paths
    // are quoted and stay whole.
    const std::string command = "ffmpeg -nostdin -v error -y -i " + quoted(source.string()) + " " + outputOptions +
                                " " + quoted(target.string()) + " 2>/dev/null";
    if (runCommand(command) != 0) throw std::runtime_error("ffmpeg could not make " + target.string());
}

void scramble(const std::filesystem::path& path, size_t offset, size_t count) {
    // Opening for input as well as output keeps the existing bytes; output alone would empty the
    // file.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    uint32_t state = 0x2545F491u;
    for (size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        file.put(static_cast<char>(state & 0xff));
    }
    if (!file) throw std::runtime_error("cannot scramble " + path.string());
}

// A size beyond the present end extends the file with zeros instead.
void truncateTo(const std::filesystem::path& path, size_t size) { std::filesystem::resize_file(path, size); }

}  // namespace kestrel::test
