#pragma once
// A whole audio file decoded to 11025 Hz mono floats, as ingest wants it: the file read
// in the client format (stereo floats) one second at a time, each frame mixed to mono.
#include <cstddef>
#include <cstdint>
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
