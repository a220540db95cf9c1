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

// codegenForFile with what a front wants to show besides the code string. `code` is
// exactly what codegenForFile returns.
struct FileCodegen {
    std::string code;
    int numCodes = 0;
    unsigned samples = 0;  // mono samples handed to the code generator (or read, when too few)
    std::string error;     // empty unless the file could not be turned into a code
};
FileCodegen codegenForFileWithDetails(const std::string& path);

// The same decoder without the 30-second cap: up to maxSamples mono samples at 11025 Hz,
// mixed exactly as codegenForFile mixes them. False (and a log line) when the file
// cannot be opened or a read fails; pcm then holds nothing. `error`, when given,
// receives a short reason for the user.
bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples);
bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples, std::string* error);

// One frame of the client format to one mono sample: the sum first, then the half, both
// in single precision.
inline float mixToMono(float left, float right) { return (left + right) * 0.5f; }

}  // namespace kestrel
