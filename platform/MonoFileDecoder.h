#pragma once
// A whole audio file decoded to 11025 Hz mono floats, as ingest wants it: the file read
// in the client format (stereo floats) one second at a time, each frame mixed to mono.
// MonoFileReader hands the samples out as they are decoded, so that a long file need not
// be held whole; decodeFileToMono collects them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ExtAudioFile.h"

namespace kestrel {

// Every read in the client format asks for one second of stereo floats at 11025 Hz.
inline constexpr uint32_t kClientReadChunkBytes = 88200;
inline constexpr size_t kClientReadChunkFloats = kClientReadChunkBytes / sizeof(float);

// The buffer list of one such read: one interleaved stereo buffer over `chunk`, which
// holds kClientReadChunkFloats floats.
AudioBufferList clientReadChunkList(float* chunk);

class MonoFileReader {
public:
    // Null (and a log line) when the file cannot be opened; `error`, when given, then
    // receives a short reason for the user.
    static std::unique_ptr<MonoFileReader> open(const std::string& path, size_t maxSamples, std::string* error);

    // Up to `room` more samples into `out`, none past maxSamples; `got` is 0 at the end.
    // False (and a log line) when a read fails; `error` as for open.
    bool read(float* out, size_t room, size_t& got, std::string* error);
    // The samples the whole file gives, as its header tells; -1 when it does not.
    long long estimatedSamples() const { return file->estimatedFrames(); }

private:
    explicit MonoFileReader(std::unique_ptr<ExtAudioFile> opened, size_t maxSamples);

    std::unique_ptr<ExtAudioFile> file;
    size_t left;  // before maxSamples
    std::vector<float> chunk;  // one read in the client format
    size_t chunkFrames = 0;
    size_t chunkUsed = 0;
};

// Up to maxSamples mono samples at 11025 Hz. False (and a log line) when the file cannot
// be opened or a read fails; pcm then holds nothing. `error`, when given, receives a
// short reason for the user.
bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples);
bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples, std::string* error);

// One frame of the client format to one mono sample: the sum first, then the half, both
// in single precision.
inline float mixToMono(float left, float right) { return (left + right) * 0.5f; }

// The reason given to the user for a failed read.
std::string clientReadError(ExtAudioFile::Status status);

}  // namespace kestrel
