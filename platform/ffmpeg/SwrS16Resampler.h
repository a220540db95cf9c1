#pragma once
// Resamples interleaved 16-bit frames on libswresample, one layout on both sides.
#include <memory>

#include "platform/FfmpegModule.h"

struct SwrContext;

namespace kestrel {

class SwrS16Resampler : public S16Resampler {
public:
    // Null when libswresample cannot convert these rates.
    static std::unique_ptr<SwrS16Resampler> create(int inputRate, int outputRate, int channels);
    ~SwrS16Resampler() override;
    SwrS16Resampler(const SwrS16Resampler&) = delete;
    SwrS16Resampler& operator=(const SwrS16Resampler&) = delete;

    void resample(const int16_t* samples, size_t frames, std::vector<int16_t>& out) override;

private:
    SwrS16Resampler() = default;

    SwrContext* context = nullptr;
    int channels = 0;
};

}  // namespace kestrel
