#pragma once
// Brings captured 16-bit frames of whatever rate and channel count the device gave
// (one or two channels) to the recording's format, interleaved. A mono input goes to
// both channels of a stereo file, a stereo input to a mono file is averaged, and
// another rate is resampled.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

class S16Resampler;

class CaptureConverter {
public:
    CaptureConverter(int inputRate, int inputChannels, int outputRate, int outputChannels);
    ~CaptureConverter();
    CaptureConverter(const CaptureConverter&) = delete;
    CaptureConverter& operator=(const CaptureConverter&) = delete;

    // False when the formats cannot be converted (only one or two channels can).
    bool usable() const { return valid; }
    bool resamples() const { return resampler != nullptr; }

    // Appends the frames made from `frames` input frames to `out`.
    void convert(const int16_t* input, size_t frames, std::vector<int16_t>& out);
    // Appends what the resampler still holds; call once at the end.
    void flush(std::vector<int16_t>& out);

private:
    void resample(const int16_t* samples, size_t frames, std::vector<int16_t>& out);

    int inputChannels;
    int outputChannels;
    bool valid = true;
    std::unique_ptr<S16Resampler> resampler;
    std::vector<int16_t> remapped;
};

}  // namespace kestrel
