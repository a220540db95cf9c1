#include "platform/VorbisAudioSource.h"

#include <sched.h>
#include <soxr.h>
#include <sys/stat.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace kestrel {

// One worker's decoder, resampler and buffers, kept from segment to segment: fresh
// buffers of this size would be fresh mappings, and page faults on many threads at once.
struct VorbisAudioSource::Decoder {
    OggVorbis_File file{};
    bool opened = false;
    soxr_t resampler = nullptr;
    std::vector<float> input;
    std::vector<float> output;

    ~Decoder() { release(); }

    void release() {
        if (opened) ov_clear(&file);
        opened = false;
        if (resampler) soxr_delete(resampler);
        resampler = nullptr;
        input = {};
        output = {};
    }
};

namespace {

constexpr int kReadFrames = 4096;

// The processors this process may run on (taskset, a container's share), not all there are.
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

bool regularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool VorbisAudioSource::looksLikeOggVorbis(const std::string& path) {
    // The first page: "OggS", version 0, the beginning-of-stream flag, its segment table,
    // and then the identification packet "\x01vorbis".
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    unsigned char head[27 + 255 + 7];
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got < 27 || std::memcmp(head, "OggS", 4) != 0 || head[4] != 0 || !(head[5] & 0x02)) return false;
    const size_t packet = 27 + static_cast<size_t>(head[26]);
    return got >= packet + 7 && std::memcmp(head + packet, "\x01vorbis", 7) == 0;
}

std::unique_ptr<VorbisAudioSource> VorbisAudioSource::open(const std::string& path, int outputRate,
                                                           unsigned threads) {
    if (!regularFile(path) || !looksLikeOggVorbis(path)) return nullptr;
    std::unique_ptr<VorbisAudioSource> source(new VorbisAudioSource());
    source->path = path;
    auto first = std::make_unique<Decoder>();
    if (ov_fopen(path.c_str(), &first->file) != 0) return nullptr;
    first->opened = true;
    // Chained streams may change rate or channels from link to link, and more channels
    // need a downmix by layout: those stay with the general decoder.
    if (!ov_seekable(&first->file) || ov_streams(&first->file) != 1) return nullptr;
    const vorbis_info* info = ov_info(&first->file, -1);
    const ogg_int64_t total = ov_pcm_total(&first->file, -1);
    if (!info || info->rate <= 0 || info->rate > 768000 || (info->channels != 1 && info->channels != 2) ||
        total < 0) {
        return nullptr;
    }
    source->rate = static_cast<int>(info->rate);
    source->channels = info->channels;
    source->totalFrames = total;
    source->segmentFrames = static_cast<long long>(kSegmentSeconds) * source->rate;
    if (outputRate < 0 || outputRate > 768000) return nullptr;
    source->outputRate = outputRate;
    if (outputRate > 0) {
        // A fresh resampler started at a multiple of this many frames is in the same phase
        // as one that ran from the start.
        const long long step = source->rate / std::gcd(source->rate, outputRate);
        const auto margin = static_cast<long long>(std::ceil(kMarginSeconds * source->rate));
        source->marginFrames = (margin + step - 1) / step * step;
    }
    // At least one segment, so that a file whose header tells no length is still read.
    source->segmentCount = std::max<long long>(1, (total + source->segmentFrames - 1) / source->segmentFrames);
    if (threads == 0) threads = std::clamp(usableProcessors(), 1u, kMostThreads);
    source->threads = threads;
    source->decoders.push_back(std::move(first));
    while (source->decoders.size() < threads) source->decoders.push_back(std::make_unique<Decoder>());
    return source;
}

VorbisAudioSource::~VorbisAudioSource() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    roomAhead.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void VorbisAudioSource::startWorkers() {
    started = true;
    try {
        for (size_t t = 0; t < decoders.size(); ++t) workers.emplace_back(&VorbisAudioSource::work, this,
                                                                          std::ref(*decoders[t]));
    } catch (const std::system_error&) {
        // Fewer threads than hoped for; with none at all, next() decodes by itself.
    }
}

void VorbisAudioSource::expectSeconds(double seconds) {
    if (!(seconds > 0)) return;
    // Each segment decodes on past its end for the resampler, so these are all it takes.
    const double segments = std::ceil(seconds * rate / static_cast<double>(segmentFrames));
    {
        std::lock_guard lock(mutex);
        expected = static_cast<long long>(std::min(segments, 1e12));
    }
    roomAhead.notify_all();
}

bool VorbisAudioSource::workAhead() const {
    if (stopping || claimed >= segmentCount) return false;
    // As far as the reader said, else a little ahead of it.
    const long long limit = expected > 0 ? expected : taken + static_cast<long long>(threads) + 1;
    return claimed < limit;
}

VorbisAudioSource::Segment* VorbisAudioSource::claimLocked() {
    if (!workAhead()) return nullptr;
    auto segment = std::make_unique<Segment>();
    segment->start = claimed * segmentFrames;
    // The last segment runs to the end of the data, whatever the header said.
    segment->wanted = claimed + 1 == segmentCount ? std::numeric_limits<long long>::max() : segmentFrames;
    ++claimed;
    ahead.push_back(std::move(segment));
    return ahead.back().get();
}

void VorbisAudioSource::work(Decoder& decoder) {
    std::unique_lock lock(mutex);
    for (;;) {
        roomAhead.wait(lock, [this] { return stopping || claimed >= segmentCount || workAhead(); });
        if (stopping || claimed >= segmentCount) break;
        Segment* segment = claimLocked();
        lock.unlock();
        try {
            decode(decoder, *segment);
        } catch (const std::bad_alloc&) {
            // Out of memory on a worker: the reader gets a failed read, not a terminate.
            segment->failed = true;
        }
        lock.lock();
        segment->done = true;
        segmentDone.notify_all();
    }
    // Each worker frees its own decoder, all at once rather than one after another in
    // the destructor.
    lock.unlock();
    decoder.release();
}

void VorbisAudioSource::decode(Decoder& decoder, Segment& segment) {
    if (!decoder.opened) {
        if (ov_fopen(path.c_str(), &decoder.file) != 0) {
            segment.failed = true;
            return;
        }
        decoder.opened = true;
    }
    constexpr long long kToTheEnd = std::numeric_limits<long long>::max();
    const bool resampling = outputRate > 0;
    const long long from = std::max(0LL, segment.start - marginFrames);
    const long long segmentEnd = segment.wanted == kToTheEnd ? kToTheEnd : segment.start + segment.wanted;
    // A fresh decoder, or one that just decoded the segment before, stands there already.
    if (ov_pcm_tell(&decoder.file) != from && ov_pcm_seek(&decoder.file, from) != 0) {
        segment.failed = true;
        return;
    }
    if (resampling && !startResampler(decoder)) {
        segment.failed = true;
        return;
    }
    // The output frames that make up the segment: its own time after those of the margin.
    const auto skip = static_cast<size_t>((segment.start - from) * outputRate / rate);
    const size_t wantedOut = segment.wanted == kToTheEnd ? std::numeric_limits<size_t>::max()
                                                         : skip + static_cast<size_t>(segment.wanted * outputRate / rate);
    std::vector<float>& input = resampling ? decoder.input : segment.samples;
    if (!resampling && segmentEnd != kToTheEnd) input.reserve(static_cast<size_t>(segment.wanted) * channels);
    const size_t width = static_cast<size_t>(channels);
    size_t made = 0;  // resampled frames
    long long got = 0;
    bool reachedEnd = false;
    // Without resampling, up to the segment's end; with it, on until the resampler has
    // handed out the segment's last frame, however much it holds back.
    while (resampling ? made < wantedOut : from + got < segmentEnd) {
        if (stopping) {
            segment.failed = true;
            return;
        }
        float** pcm = nullptr;
        int link = 0;
        const long long asked =
            resampling ? kReadFrames : std::min<long long>(kReadFrames, segmentEnd - from - got);
        const long frames = ov_read_float(&decoder.file, &pcm, static_cast<int>(asked), &link);
        if (frames == 0) {
            reachedEnd = true;
            break;
        }
        if (frames < 0) {
            // A hole or a damaged page with more data after it.
            segment.failed = true;
            break;
        }
        if (resampling) input.clear();
        const size_t used = input.size();
        input.resize(used + static_cast<size_t>(frames) * width);
        float* out = input.data() + used;
        for (long i = 0; i < frames; ++i) {
            for (size_t c = 0; c < width; ++c) *out++ = pcm[c][i];
        }
        got += frames;
        if (resampling && !feedResampler(decoder, input.data(), static_cast<size_t>(frames), made)) {
            segment.failed = true;
            break;
        }
    }
    segment.shortened = reachedEnd && (segmentEnd == kToTheEnd || from + got < segmentEnd);
    if (!resampling) return;
    // The file's end: what the filter still holds, as a reader of the whole stream gets it.
    if (reachedEnd && !segment.failed && !feedResampler(decoder, nullptr, 0, made)) segment.failed = true;

    const size_t count = std::min(made, wantedOut) > skip ? std::min(made, wantedOut) - skip : 0;
    segment.samples.resize(2 * count);
    const float* source = decoder.output.data() + skip * width;
    for (size_t i = 0; i < count; ++i) {
        segment.samples[2 * i] = source[i * width];
        segment.samples[2 * i + 1] = source[i * width + width - 1];
    }
}

bool VorbisAudioSource::startResampler(Decoder& decoder) {
    soxr_error_t error = nullptr;
    if (decoder.resampler) {
        error = soxr_clear(decoder.resampler);
    } else {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        decoder.resampler = soxr_create(rate, outputRate, channels, &error, &io, &quality, &runtime);
    }
    decoder.output.clear();
    return !error && decoder.resampler;
}

bool VorbisAudioSource::feedResampler(Decoder& decoder, const float* samples, size_t frames, size_t& made) {
    const size_t width = static_cast<size_t>(channels);
    const double ratio = static_cast<double>(outputRate) / rate;
    std::vector<float>& output = decoder.output;
    size_t consumed = 0;
    for (;;) {
        const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames - consumed) * ratio)) + 1024;
        output.resize((made + room) * width);
        size_t in = 0;
        size_t out = 0;
        const soxr_error_t error = soxr_process(decoder.resampler, samples ? samples + consumed * width : nullptr,
                                                frames - consumed, &in, output.data() + made * width, room, &out);
        made += out;
        consumed += in;
        output.resize(made * width);
        if (error) return false;
        // Null samples drain the filter, which is done when nothing more comes.
        if (samples ? consumed == frames : out == 0) return true;
    }
}

AudioSource::Result VorbisAudioSource::next(AudioBlock& block) {
    for (;;) {
        if (failed) return Result::Error;
        if (ended) return Result::End;
        if (!started) startWorkers();
        {
            std::unique_lock lock(mutex);
            if (ahead.empty() && expected > 0 && claimed >= expected && claimed < segmentCount) {
                // The reader goes on past what it said it would read.
                expected = 0;
                roomAhead.notify_all();
            }
            if (workers.empty()) {
                // No worker threads: decode here, one segment at a time.
                Segment* segment = claimLocked();
                if (segment) {
                    lock.unlock();
                    try {
                        decode(*decoders[0], *segment);
                    } catch (const std::bad_alloc&) {
                        segment->failed = true;
                    }
                    lock.lock();
                    segment->done = true;
                }
            }
            segmentDone.wait(lock, [this] {
                return ahead.empty() ? claimed >= segmentCount : ahead.front()->done;
            });
            if (ahead.empty()) {
                ended = true;  // the header's length is used up
                return Result::End;
            }
            current = std::move(ahead.front());
            ahead.pop_front();
            ++taken;
        }
        roomAhead.notify_all();

        const int blockChannels = outputRate > 0 ? 2 : channels;
        const long long frames = static_cast<long long>(current->samples.size()) / blockChannels;
        if (current->failed) {
            failed = true;
        } else if (current->shortened) {
            ended = true;  // the data ends here; later segments lie past it
        }
        if (frames == 0) continue;
        // A damaged segment's good frames come first, the error with the next call.
        plane = reinterpret_cast<const uint8_t*>(current->samples.data());
        block.planes = &plane;
        block.frames = static_cast<int>(frames);
        block.sampleRate = outputRate > 0 ? outputRate : rate;
        block.sampleFormat = AV_SAMPLE_FMT_FLT;
        block.channels = blockChannels;
        block.channelMask = 0;
        return Result::Block;
    }
}

double VorbisAudioSource::durationSeconds() const { return static_cast<double>(totalFrames) / rate; }

}  // namespace kestrel
