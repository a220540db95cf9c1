#pragma once
// A decoder of one audio file that hands out its samples block by block, in whatever
// rate, channel count and sample format the file has. ExtAudioFile converts the blocks.
#include <cstdint>

namespace kestrel {

// Above this a file's rate is no audio but damage: resampling from it would take
// gigabytes (a 71-byte WAV header can claim 558 MHz).
inline constexpr int kMostSourceSampleRate = 768000;
// Below this too: each frame would become thousands (a 2 KB file claiming 1 Hz took 1 GB).
inline constexpr int kFewestSourceSampleRate = 1000;

// One block of decoded frames; the planes stay valid until the next call of next().
struct AudioBlock {
    const uint8_t* const* planes = nullptr;  // one plane, or one per channel when planar
    int frames = 0;
    int sampleRate = 0;
    int sampleFormat = 0;    // an FFmpeg AVSampleFormat value
    int channels = 0;
    uint64_t channelMask = 0;  // FFmpeg channel bits; 0 when the file names no layout
};

class AudioSource {
public:
    enum class Result { Block, End, Error };

    virtual ~AudioSource() = default;
    // The next block, End once the file is used up, Error when it cannot be decoded.
    virtual Result next(AudioBlock& block) = 0;
    // The file's length in seconds when its header tells it, else a negative number.
    virtual double durationSeconds() const = 0;
    // A hint: the reader will want about this many seconds from the start, so a decoder
    // that works ahead may go that far at once, and needs to go no further until asked.
    virtual void expectSeconds(double seconds) { (void)seconds; }
};

}  // namespace kestrel
