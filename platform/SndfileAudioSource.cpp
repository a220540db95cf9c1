/*
 * Opens a file through libsndfile and hands it out as interleaved float blocks. One sample buffer,
 * sized at opening, serves the whole stream, so a block stays valid until the next call of next()
 * or the end of the source.
 */
#include "platform/SndfileAudioSource.h"

#include <sndfile.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace kestrel {

std::unique_ptr<SndfileAudioSource> SndfileAudioSource::open(const std::string& path) {
    SF_INFO info{};
    SNDFILE* opened = sf_open(path.c_str(), SFM_READ, &info);
    if (!opened) return nullptr;
    std::unique_ptr<SndfileAudioSource> source(new SndfileAudioSource());
    // From here the destructor owns the handle, so the early return below closes it too.
    source->file = opened;
    if (info.samplerate <= 0 || info.samplerate > kMostSourceSampleRate || info.channels <= 0) return nullptr;
    source->sampleRate = info.samplerate;
    source->channels = info.channels;
    // Some formats (Ogg among them) report no length; a huge count means the same.
    if (info.frames > 0 && info.frames < (1LL << 50)) source->totalFrames = info.frames;
    source->samples.resize(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(info.channels));
    return source;
}

SndfileAudioSource::~SndfileAudioSource() {
    if (file) sf_close(file);
}

AudioSource::Result SndfileAudioSource::next(AudioBlock& block) {
    if (failed) return Result::Error;
    // Counts whole frames, not single samples: 4096 stereo frames fill 8192 floats.
    const sf_count_t got = sf_readf_float(file, samples.data(), kBlockFrames);
    if (got <= 0) {
        // libsndfile returns zero both at the end and on failure, and its error state tells the
        // two apart. An error is remembered, so later calls report it without reading again.
        if (sf_error(file) != SF_ERR_NO_ERROR) {
            failed = true;
            return Result::Error;
        }
        return Result::End;
    }
    plane = reinterpret_cast<const uint8_t*>(samples.data());
    block.planes = &plane;
    block.frames = static_cast<int>(got);
    block.sampleRate = sampleRate;
    block.sampleFormat = AV_SAMPLE_FMT_FLT;
    block.channels = channels;
    block.channelMask = 0;
    return Result::Block;
}

double SndfileAudioSource::durationSeconds() const {
    // The length stays at -1 when the header gave no usable count.
    if (totalFrames < 0) return -1.0;
    return static_cast<double>(totalFrames) / sampleRate;
}

}  // namespace kestrel
