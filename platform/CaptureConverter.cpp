#include "platform/CaptureConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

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
    AVChannelLayout layout;
    av_channel_layout_default(&layout, outputChannels);
    if (swr_alloc_set_opts2(&resampler, &layout, AV_SAMPLE_FMT_S16, outputRate, &layout, AV_SAMPLE_FMT_S16,
                            inputRate, 0, nullptr) < 0 ||
        swr_init(resampler) < 0) {
        swr_free(&resampler);
        valid = false;
    }
    av_channel_layout_uninit(&layout);
}

CaptureConverter::~CaptureConverter() { swr_free(&resampler); }

void CaptureConverter::convert(const int16_t* input, size_t frames, std::vector<int16_t>& out) {
    if (!valid || frames == 0) return;
    const int16_t* mapped = input;
    if (inputChannels == 1 && outputChannels == 2) {
        remapped.resize(frames * 2);
        for (size_t i = 0; i < frames; ++i) remapped[2 * i] = remapped[2 * i + 1] = input[i];
        mapped = remapped.data();
    } else if (inputChannels == 2 && outputChannels == 1) {
        remapped.resize(frames);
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
    if (valid && resampler) resample(nullptr, 0, out);
}

void CaptureConverter::resample(const int16_t* samples, size_t frames, std::vector<int16_t>& out) {
    const int room = swr_get_out_samples(resampler, static_cast<int>(frames));
    if (room <= 0) return;
    const size_t channels = static_cast<size_t>(outputChannels);
    const size_t before = out.size();
    out.resize(before + static_cast<size_t>(room) * channels);
    uint8_t* outPlane = reinterpret_cast<uint8_t*>(out.data() + before);
    const uint8_t* inPlane = reinterpret_cast<const uint8_t*>(samples);
    const int made =
        swr_convert(resampler, &outPlane, room, samples ? &inPlane : nullptr, static_cast<int>(frames));
    out.resize(before + static_cast<size_t>(made > 0 ? made : 0) * channels);
}

}  // namespace kestrel
