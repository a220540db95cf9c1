/*
 * Converts the sample rate of interleaved 16-bit audio and appends the result to the caller's
 * vector. The context made at creation keeps filter history between calls, so consecutive pieces
 * of one stream must go through the same object in order.
 */
#include "platform/ffmpeg/SwrS16Resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace kestrel {

std::unique_ptr<SwrS16Resampler> SwrS16Resampler::create(int inputRate, int outputRate, int channels) {
    std::unique_ptr<SwrS16Resampler> resampler(new SwrS16Resampler());
    resampler->channels = channels;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    const bool made = swr_alloc_set_opts2(&resampler->context, &layout, AV_SAMPLE_FMT_S16, outputRate, &layout,
                                          AV_SAMPLE_FMT_S16, inputRate, 0, nullptr) >= 0 &&
                      swr_init(resampler->context) >= 0;
    av_channel_layout_uninit(&layout);
    // The destructor frees whatever context exists by now.
    if (!made) return nullptr;
    return resampler;
}

SwrS16Resampler::~SwrS16Resampler() { swr_free(&context); }

void SwrS16Resampler::resample(const int16_t* samples, size_t frames, std::vector<int16_t>& out) {
    const int room = swr_get_out_samples(context, static_cast<int>(frames));
    if (room <= 0) return;
    const size_t width = static_cast<size_t>(channels);
    const size_t before = out.size();
    out.resize(before + static_cast<size_t>(room) * width);
    uint8_t* outPlane = reinterpret_cast<uint8_t*>(out.data() + before);
    const uint8_t* inPlane = reinterpret_cast<const uint8_t*>(samples);
    // Null samples with zero frames flush what the filter still holds. With 2 channels, room 500
    // and 480 frames made, out grows by 1000 values and is then cut to 960.
    const int made = swr_convert(context, &outPlane, room, samples ? &inPlane : nullptr, static_cast<int>(frames));
    out.resize(before + static_cast<size_t>(made > 0 ? made : 0) * width);
}

}  // namespace kestrel
