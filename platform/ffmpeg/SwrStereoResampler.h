#pragma once
// Turns decoded blocks of any rate, channel count and sample format into interleaved
// stereo 32-bit floats at one output rate, as one continuous stream: the filter state
// carries over from block to block, and flush() hands out what it still holds. A mono
// input gives both channels equal to its samples; more than two channels are mixed down.
#include <cstdint>
#include <vector>

#include "platform/AudioSource.h"

struct SwrContext;

namespace kestrel {

class StereoResampler {
public:
    explicit StereoResampler(int outputRate);
    ~StereoResampler();
    StereoResampler(const StereoResampler&) = delete;
    StereoResampler& operator=(const StereoResampler&) = delete;

    // Appends the converted frames to `out` (two floats a frame). A block in another
    // input format than the last one ends that stream (flushed) and starts a new one.
    // False when the input format cannot be converted.
    bool convert(const AudioBlock& block, std::vector<float>& out);
    // Appends the frames still held in the filter; the next block starts afresh.
    bool flush(std::vector<float>& out);

private:
    bool configure(const AudioBlock& block);
    bool drain(std::vector<float>& out);

    int outputRate;
    SwrContext* context = nullptr;
    int inputRate = 0;
    int inputFormat = -1;
    int inputChannels = 0;
    uint64_t inputMask = 0;
};

}  // namespace kestrel
