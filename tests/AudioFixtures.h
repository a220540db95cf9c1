#pragma once
// Audio fixtures made at test time: float WAV files of exact contents and lengths, and
// conversions into other formats with ffmpeg.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::test {

// A music-like signal (plucked notes with sharp onsets, a new note every 0.25 s), one
// channel, values within [-0.8, 0.8].
std::vector<float> musicLike(size_t frames, int sampleRate);

// A WAV file of 32-bit float samples, interleaved, written byte for byte as given.
void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels,
                   const std::vector<float>& interleaved);

// Converts `source` with ffmpeg into `target`; `outputOptions` must name the container
// (e.g. "-f mp3 -c:a libmp3lame"), so that the target's name needs no extension.
void ffmpegConvert(const std::filesystem::path& source, const std::filesystem::path& target,
                   const std::string& outputOptions);

// Overwrites `count` bytes from `offset` with pseudo-random bytes (a fixed sequence).
void scramble(const std::filesystem::path& path, size_t offset, size_t count);
// Keeps the first `size` bytes of the file.
void truncateTo(const std::filesystem::path& path, size_t size);

}  // namespace kestrel::test
