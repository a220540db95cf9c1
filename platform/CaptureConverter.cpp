/*
 * Maps captured 16-bit frames to the output channel count first, in a scratch buffer, then either
 * appends them as they are or passes them through the resampler, which exists just when the two
 * rates differ. Refused formats leave the converter inert: convert and flush return without
 * touching the output. The resampler carries state between calls, so pieces go in by order of time
 * and flush comes after the last one.
 */
#include "platform/CaptureConverter.h"

#include "platform/FfmpegModule.h"

namespace kestrel {

CaptureConverter::CaptureConverter(int inputRate, int inputChannels_, int outputRate, int outputChannels_)
    : inputChannels(inputChannels_), outputChannels(outputChannels_) {
    const auto oneOrTwo = [](int channels) { return channels == 1 || channels == 2; };
    if (inputRate <= 0 || outputRate <= 0 || !oneOrTwo(inputChannels) || !oneOrTwo(outputChannels)) {
        valid = false;
        return;
    }
    if (inputRate == outputRate) return;
    // Channels are mapped before resampling, so the resampler sees one layout on both
    // sides and does no mixing of its own.
    if (const FfmpegModuleApi* ffmpeg = FfmpegModule::api()) {
        resampler = ffmpeg->newS16Resampler(inputRate, outputRate, outputChannels);
    }
    // Reached with differing rates: without the FFmpeg module, or a resampler from it, nothing
    // here can change the rate.
    if (!resampler) valid = false;
}

CaptureConverter::~CaptureConverter() = default;

void CaptureConverter::convert(const int16_t* input, size_t frames, std::vector<int16_t>& out) {
    if (!valid || frames == 0) return;
    const int16_t* mapped = input;
    if (inputChannels == 1 && outputChannels == 2) {
        remapped.resize(frames * 2);
        for (size_t i = 0; i < frames; ++i) remapped[2 * i] = remapped[2 * i + 1] = input[i];
        mapped = remapped.data();
    } else if (inputChannels == 2 && outputChannels == 1) {
        remapped.resize(frames);
        // Summed as int, as two samples can overflow 16 bits: 32767 + 32767 = 65534, halved to
        // 32767.
        for (size_t i = 0; i < frames; ++i)
            remapped[i] = static_cast<int16_t>((int(input[2 * i]) + int(input[2 * i + 1])) / 2);
        mapped = remapped.data();
    }
    if (!resampler) {
        out.insert(out.end(), mapped, mapped + frames * static_cast<size_t>(outputChannels));
        return;
    }
    resample(mapped, frames, out);
}

void CaptureConverter::flush(std::vector<int16_t>& out) {
    // Null with zero frames asks the resampler for its tail.
    if (valid && resampler) resample(nullptr, 0, out);
}

void CaptureConverter::resample(const int16_t* samples, size_t frames, std::vector<int16_t>& out) {
    resampler->resample(samples, frames, out);
}

}  // namespace kestrel
