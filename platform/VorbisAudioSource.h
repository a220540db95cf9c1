#pragma once
// Decodes an Ogg Vorbis file with libvorbisfile, without FFmpeg: the light path for the
// most common song files. Seeking in Vorbis is sample-exact, so the file is cut into
// segments of kSegmentSeconds that worker threads, each with a decoder of its own, decode
// ahead of the reader, while the reader takes them in order: the blocks are the same, bit
// for bit, as those of one decoder reading from the start. The workers go as far ahead as
// the reader said it would read (expectSeconds), else one segment more than there are
// workers. They start with the first next(), so a file only opened costs nothing.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioSource.h"

namespace kestrel {

class VorbisAudioSource : public AudioSource {
public:
    static constexpr int kSegmentSeconds = 2;
    static constexpr double kMarginSeconds = 0.12;

    // Whether the file starts with the Ogg page of a Vorbis identification header.
    static bool looksLikeOggVorbis(const std::string& path);

    // Null unless the file is a regular, seekable Ogg Vorbis file of one logical stream
    // with one or two channels; other files go to the general decoder. With an
    // `outputRate`, the workers resample their segments too (with libsoxr, as
    // SoxrStereoResampler does) and the blocks are interleaved stereo at that rate; each
    // segment is resampled from kMarginSeconds before it and on past its end until the
    // filter has let out its last frame, so that its joins do not show. Without, the blocks are the file's own samples. `threads` of 0
    // means one per processor, at most kMostThreads.
    static std::unique_ptr<VorbisAudioSource> open(const std::string& path, int outputRate = 0,
                                                   unsigned threads = 0);
    ~VorbisAudioSource() override;
    VorbisAudioSource(const VorbisAudioSource&) = delete;
    VorbisAudioSource& operator=(const VorbisAudioSource&) = delete;

    Result next(AudioBlock& block) override;
    double durationSeconds() const override;
    void expectSeconds(double seconds) override;

    int sampleRate() const { return rate; }
    int channelCount() const { return channels; }

    static constexpr unsigned kMostThreads = 12;

private:
    struct Decoder;
    struct Segment {
        long long start = 0;         // first frame
        long long wanted = 0;        // frames it covers
        std::vector<float> samples;  // interleaved
        bool failed = false;         // the file is damaged within it (or the work was stopped)
        bool shortened = false;      // the data ends within it
        bool done = false;
    };

    VorbisAudioSource() = default;
    void startWorkers();
    void work(Decoder& decoder);
    // Whether a worker may claim another segment now; called locked.
    bool workAhead() const;
    // The next segment to decode, or null when there is none for now; called locked.
    Segment* claimLocked();
    void decode(Decoder& decoder, Segment& segment);
    bool startResampler(Decoder& decoder);
    // Appends what `frames` frames give to the decoder's output, counted in `made`; null
    // samples flush the filter.
    bool feedResampler(Decoder& decoder, const float* samples, size_t frames, size_t& made);

    std::string path;
    unsigned threads = 1;
    int rate = 0;
    int channels = 0;
    long long totalFrames = 0;
    long long segmentFrames = 0;
    int outputRate = 0;         // 0: no resampling
    long long marginFrames = 0;  // decoded before a segment for the resampler
    long long segmentCount = 0;  // as the header's length tells

    std::vector<std::unique_ptr<Decoder>> decoders;  // one per worker, opened on first use
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable segmentDone;
    std::condition_variable roomAhead;
    std::deque<std::unique_ptr<Segment>> ahead;  // claimed, in order, from `taken` on
    long long taken = 0;    // segments handed to the reader
    long long claimed = 0;  // segments given to a worker
    long long expected = 0;  // segments the reader said it would take; 0 once it went on
    std::atomic<bool> stopping{false};
    bool started = false;

    std::unique_ptr<Segment> current;  // the one handed out last
    const uint8_t* plane = nullptr;
    bool ended = false;
    bool failed = false;
};

}  // namespace kestrel
