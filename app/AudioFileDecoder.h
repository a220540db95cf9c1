#pragma once
// An audio file on disk becomes a code string: its first 30 seconds decoded to 11025 Hz
// stereo floats, mixed to mono and handed to the code generator.
#include <cstddef>
#include <string>
#include <vector>

namespace kestrel {

// The code string of the file's first 30 seconds; the empty string on every failure
// (each logged) and for 11,025 samples or fewer.
std::string codegenForFile(const std::string& path);

// The same decoder without the 30-second cap: up to maxSamples mono samples at 11025 Hz,
// mixed exactly as codegenForFile mixes them. False (and a log line) when the file
// cannot be opened or a read fails; pcm then holds nothing.
bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples);

}  // namespace kestrel
