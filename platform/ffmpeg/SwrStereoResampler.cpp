/*
 * Turns blocks of varying input formats into interleaved stereo floats at one fixed output rate,
 * appended to the caller's vector. The context is built on the first block and rebuilt when a
 * block's rate, format, channel count or mask differs from the remembered ones. Samples held back
 * by the filter come out on such a change or at the final flush.
 */
#include "platform/ffmpeg/SwrStereoResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace kestrel {

SwrStereoResampler::SwrStereoResampler(int rate) : outputRate(rate) {}

SwrStereoResampler::~SwrStereoResampler() { swr_free(&context); }

bool SwrStereoResampler::configure(const AudioBlock& block) {
    swr_free(&context);
    inputRate = block.sampleRate;
    inputFormat = block.sampleFormat;
    inputChannels = block.channels;
    inputMask = block.channelMask;
    if (block.sampleRate <= 0 || block.channels <= 0 || block.sampleFormat < 0 ||
        block.sampleFormat >= AV_SAMPLE_FMT_NB) {
        return false;
    }

    AVChannelLayout input{};
    // A mask counts only if it names as many speakers as there are channels: 0x3 fits 2 channels,
    // but with 6 the default six-channel layout is taken.
    if (block.channelMask != 0 && __builtin_popcountll(block.channelMask) == block.channels) {
        av_channel_layout_from_mask(&input, block.channelMask);
    } else {
        av_channel_layout_default(&input, block.channels);
    }
    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    int status = swr_alloc_set_opts2(&context, &stereo, AV_SAMPLE_FMT_FLT, outputRate, &input,
                                     static_cast<AVSampleFormat>(block.sampleFormat), block.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&input);
    av_channel_layout_uninit(&stereo);
    if (status < 0) return false;
    if (block.channels == 1) {
        // The library's own upmix lowers a lone channel by 3 dB; both sides carry it whole.
        const double wholeToBoth[2] = {1.0, 1.0};
        // One row per output side with a single input coefficient, hence stride 1. It must be set
        // before swr_init.
        status = swr_set_matrix(context, wholeToBoth, 1);
        if (status < 0) return false;
    }
    return swr_init(context) >= 0;
}

bool SwrStereoResampler::convert(const AudioBlock& block, std::vector<float>& out) {
    const bool sameInput = context && block.sampleRate == inputRate && block.sampleFormat == inputFormat &&
                           block.channels == inputChannels && block.channelMask == inputMask;
    if (!sameInput) {
        // Must come before configure, which frees the old context together with the samples still
        // in it.
        if (context && !drain(out)) return false;
        if (!configure(block)) return false;
    }
    // An upper bound in frames; each takes two floats, and the surplus is cut off after the
    // conversion.
    const int room = swr_get_out_samples(context, block.frames);
    if (room < 0) return false;
    const size_t used = out.size();
    out.resize(used + 2 * static_cast<size_t>(room));
    uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + used);
    const int made = swr_convert(context, &target, room, const_cast<const uint8_t**>(block.planes), block.frames);
    if (made < 0) {
        out.resize(used);
        return false;
    }
    out.resize(used + 2 * static_cast<size_t>(made));
    return true;
}

// Null input makes libswresample hand out its buffered samples; passes repeat until one yields
// nothing.
bool SwrStereoResampler::drain(std::vector<float>& out) {
    for (;;) {
        const int room = swr_get_out_samples(context, 0);
        if (room <= 0) return room == 0;
        const size_t used = out.size();
        out.resize(used + 2 * static_cast<size_t>(room));
        uint8_t* target = reinterpret_cast<uint8_t*>(out.data() + used);
        const int made = swr_convert(context, &target, room, nullptr, 0);
        if (made < 0) {
            out.resize(used);
            return false;
        }
        out.resize(used + 2 * static_cast<size_t>(made));
        if (made == 0) return true;
    }
}

bool SwrStereoResampler::flush(std::vector<float>& out) {
    if (!context) return true;
    const bool drained = drain(out);
    // Without a context the next block starts a new stream, and a second flush does nothing.
    swr_free(&context);
    return drained;
}

}  // namespace kestrel
