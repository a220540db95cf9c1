#pragma once
// The block resampler of the light decoding path, on libsoxr: 32-bit float blocks
// (interleaved or planar) of one or two channels to interleaved stereo at one output
// rate. High quality: the pass band reaches 91 % of the lower Nyquist frequency and the
// stop band is attenuated by over 100 dB, so nothing above 5512.5 Hz folds back into the
// fingerprint's bands.
#include <cstddef>
#include <vector>

#include "platform/BlockResampler.h"

struct soxr;

namespace kestrel {

class SoxrStereoResampler : public BlockResampler {
public:
    explicit SoxrStereoResampler(int outputRate);
    ~SoxrStereoResampler() override;
    SoxrStereoResampler(const SoxrStereoResampler&) = delete;
    SoxrStereoResampler& operator=(const SoxrStereoResampler&) = delete;

    // A block of another rate than the last one ends that stream (flushed) and starts
    // a new one; one at the output rate is only made stereo. False for other sample
    // formats or more than two channels.
    bool convert(const AudioBlock& block, std::vector<float>& out) override;
    bool flush(std::vector<float>& out) override;

private:
    bool process(const float* stereo, size_t frames, std::vector<float>& out);

    int outputRate;
    int inputRate = 0;
    soxr* context = nullptr;
    std::vector<float> stereo;  // the block as interleaved stereo
};

}  // namespace kestrel
