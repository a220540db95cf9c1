#pragma once
// Turns decoded blocks into interleaved stereo 32-bit floats at one output rate, as one
// continuous stream: the filter state carries over from block to block, and flush()
// hands out what it still holds. A mono input gives both channels equal to its samples;
// more than two channels are mixed down.
#include <vector>

#include "platform/AudioSource.h"

namespace kestrel {

class BlockResampler {
public:
    virtual ~BlockResampler() = default;
    // Appends the converted frames to `out` (two floats a frame). False when the input
    // format cannot be converted.
    virtual bool convert(const AudioBlock& block, std::vector<float>& out) = 0;
    // Appends the frames still held in the filter; the next block starts afresh.
    virtual bool flush(std::vector<float>& out) = 0;
};

}  // namespace kestrel
