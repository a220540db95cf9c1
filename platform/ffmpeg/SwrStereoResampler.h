#pragma once
// The block resampler for any rate, channel count and FFmpeg sample format, on
// libswresample.
#include <cstdint>
#include <vector>

#include "platform/BlockResampler.h"

struct SwrContext;

namespace kestrel {

class SwrStereoResampler : public BlockResampler {
public:
    explicit SwrStereoResampler(int outputRate);
    ~SwrStereoResampler() override;
    SwrStereoResampler(const SwrStereoResampler&) = delete;
    SwrStereoResampler& operator=(const SwrStereoResampler&) = delete;

    // A block in another input format than the last one ends that stream (flushed) and
    // starts a new one.
    bool convert(const AudioBlock& block, std::vector<float>& out) override;
    bool flush(std::vector<float>& out) override;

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
