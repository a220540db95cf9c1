/*
 * Brings blocks to interleaved stereo and, where the rates differ, streams them through one soxr
 * context that lives from block to block. That context keeps the filter's history, so blocks must
 * come in playing order, and flush() must follow the last one to get the tail still held back.
 * Output is appended to the caller's vector.
 */
#include "platform/SoxrStereoResampler.h"

#include <soxr.h>

#include <cmath>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace kestrel {

SoxrStereoResampler::SoxrStereoResampler(int rate) : outputRate(rate) {}

SoxrStereoResampler::~SoxrStereoResampler() {
    if (context) soxr_delete(context);
}

bool SoxrStereoResampler::convert(const AudioBlock& block, std::vector<float>& out) {
    const bool planar = block.sampleFormat == AV_SAMPLE_FMT_FLTP;
    if ((block.sampleFormat != AV_SAMPLE_FMT_FLT && !planar) || (block.channels != 1 && block.channels != 2) ||
        block.sampleRate <= 0 || block.frames < 0 || !block.planes) {
        return false;
    }
    // The old stream's tail goes out before the new block's samples. A context exists solely for a
    // rate other than the output rate, so a pass-through block never meets a live one below.
    if (context && block.sampleRate != inputRate && !flush(out)) return false;
    const bool passThrough = block.sampleRate == outputRate;
    if (!context && !passThrough) {
        inputRate = block.sampleRate;
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // Two channels whatever the block has, since mono is doubled first. A switch between mono
        // and stereo at the same rate therefore keeps the stream going.
        context = soxr_create(inputRate, outputRate, 2, &error, &io, &quality, &runtime);
        if (error || !context) {
            context = nullptr;
            return false;
        }
    }

    const size_t frames = static_cast<size_t>(block.frames);
    const float* input = reinterpret_cast<const float*>(block.planes[0]);
    if (block.channels == 2 && !planar) {
        if (passThrough) {
            out.insert(out.end(), input, input + 2 * frames);
            return true;
        }
        return process(input, frames, out);
    }
    // A lone channel goes whole to both sides; planar stereo is interleaved first.
    const float* right = block.channels == 2 ? reinterpret_cast<const float*>(block.planes[1]) : input;
    float* target = nullptr;
    if (passThrough) {
        out.resize(out.size() + 2 * frames);
        // Taken after the resize, which may move the vector's storage.
        target = out.data() + out.size() - 2 * frames;
    } else {
        stereo.resize(2 * frames);
        target = stereo.data();
    }
    for (size_t i = 0; i < frames; ++i) {
        target[2 * i] = input[i];
        target[2 * i + 1] = right[i];
    }
    return passThrough || process(stereo.data(), frames, out);
}

bool SoxrStereoResampler::process(const float* samples, size_t frames, std::vector<float>& out) {
    const double ratio = static_cast<double>(outputRate) / inputRate;
    for (;;) {
        // Room for the expected output and some of what the filter held back: 4096 frames from
        // 44100 to 11025 Hz give 1024 + 1024 = 2048 frames, or 4096 floats.
        const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1024;
        const size_t used = out.size();
        out.resize(used + 2 * room);
        size_t taken = 0;
        size_t made = 0;
        const soxr_error_t error = soxr_process(context, samples, frames, &taken, out.data() + used, room, &made);
        // Trims the vector to what was really produced, on an error too.
        out.resize(used + 2 * made);
        if (error) return false;
        // With null input soxr drains; it is done when nothing more comes.
        if (!samples) {
            if (made == 0) return true;
            continue;
        }
        // soxr may take fewer frames than offered when the output room fills up, so the rest is
        // offered again.
        samples += 2 * taken;
        frames -= taken;
        if (frames == 0) return true;
    }
}

bool SoxrStereoResampler::flush(std::vector<float>& out) {
    if (!context) return true;
    const bool drained = process(nullptr, 0, out);
    // A drained context has ended its stream, so it goes even when draining failed, and the next
    // convert() starts afresh.
    soxr_delete(context);
    context = nullptr;
    return drained;
}

}  // namespace kestrel
