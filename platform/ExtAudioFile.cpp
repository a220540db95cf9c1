/*
 * Opens a file with the first decoder that accepts it and delivers its audio as stereo floats at
 * the client rate. The caller opens, sets the client format, then reads until 0 frames come back.
 * Each read first empties the converted frames left from the last one, then pulls a block from the
 * source through the resampler into that same store, so read sizes and block sizes are
 * independent. At the end of the source the resampler is flushed into the store once; a failure is
 * remembered and repeated.
 */
#include "platform/ExtAudioFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/AudioSource.h"
#include "platform/BlockResampler.h"
#include "platform/FfmpegAudioSource.h"
#include "platform/FfmpegModule.h"
#include "platform/SndfileAudioSource.h"
#include "platform/SoxrStereoResampler.h"
#include "platform/VorbisAudioSource.h"

namespace kestrel {
namespace {

constexpr uint32_t kClientChannels = 2;
constexpr uint32_t kClientBytesPerFrame = kClientChannels * sizeof(float);

// Called after every decoder has refused the path, to turn that into a reason. A stat failure
// other than EACCES counts as not found, and a directory ends up as not audio.
ExtAudioFile::Status whyNotOpened(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno == EACCES ? ExtAudioFile::kPermissionDenied : ExtAudioFile::kFileNotFound;
    }
    if (S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) != 0) return ExtAudioFile::kPermissionDenied;
    return ExtAudioFile::kNotAudio;
}

// The sample rate is compared exactly, which works because 11025 has an exact double value and the
// caller is expected to pass the same constant.
bool sameFormat(const AudioStreamDescription& a, const AudioStreamDescription& b) {
    return a.sampleRate == b.sampleRate && a.formatId == b.formatId && a.formatFlags == b.formatFlags &&
           a.bytesPerPacket == b.bytesPerPacket && a.framesPerPacket == b.framesPerPacket &&
           a.bytesPerFrame == b.bytesPerFrame && a.channelsPerFrame == b.channelsPerFrame &&
           a.bitsPerChannel == b.bitsPerChannel && a.reserved == b.reserved;
}

}  // namespace

ExtAudioFile::ExtAudioFile() = default;

ExtAudioFile::~ExtAudioFile() = default;

// Two channels of 4 bytes make 8 bytes a frame; with one frame to a packet, a packet is 8 bytes
// too.
AudioStreamDescription ExtAudioFile::stereoFloatClientFormat() {
    AudioStreamDescription format;
    format.sampleRate = kClientSampleRate;
    format.formatId = kFormatLinearPcm;
    format.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
    format.bytesPerPacket = kClientBytesPerFrame;
    format.framesPerPacket = 1;
    format.bytesPerFrame = kClientBytesPerFrame;
    format.channelsPerFrame = kClientChannels;
    format.bitsPerChannel = 32;
    format.reserved = 0;
    return format;
}

ExtAudioFile::Status ExtAudioFile::open(const std::string& path, std::unique_ptr<ExtAudioFile>& file,
                                       Reading reading) {
    // Dropped first, so a failed open leaves the caller with null rather than an earlier reader.
    file.reset();
    // A FIFO, a device or a socket could block every reader below, or never end.
    struct stat info {};
    // A path that stat cannot find goes on to the decoders, and whyNotOpened names the reason
    // afterwards.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return kNotRegularFile;
    constexpr int clientRate = static_cast<int>(kClientSampleRate);
    std::unique_ptr<ExtAudioFile> opened(new ExtAudioFile());
    // Ogg Vorbis on its own light path: no FFmpeg to load, and decoded and resampled on
    // several threads at once; its blocks come at the client rate already. It pays off
    // for the opening seconds, where starting fast matters; a whole song costs three
    // times the processor time of FFmpeg's decoder there, so whole songs take it only
    // when FFmpeg cannot open them.
    auto openVorbis = [&] {
        opened->source = VorbisAudioSource::open(path, clientRate);
        // Set together with the source, so the FFmpeg module is not asked for a resampler further
        // down.
        if (opened->source) opened->resampler = std::make_unique<SoxrStereoResampler>(clientRate);
        return opened->source != nullptr;
    };
    // Opening tries Vorbis, FFmpeg, libsndfile; Whole tries FFmpeg, Vorbis, libsndfile. Vorbis is
    // tried once in either order.
    const bool vorbisFirst = reading == Reading::Opening;
    if (vorbisFirst) openVorbis();
    if (!opened->source) opened->source = FfmpegAudioSource::open(path);
    if (!opened->source && !vorbisFirst) openVorbis();
    if (!opened->source) opened->source = SndfileAudioSource::open(path);
    if (!opened->source) return whyNotOpened(path);
    if (!opened->resampler) {
        // Without the FFmpeg module the files libsndfile reads still get resampled.
        const FfmpegModuleApi* ffmpeg = FfmpegModule::api();
        if (ffmpeg) opened->resampler = ffmpeg->newStereoResampler(clientRate);
        if (!opened->resampler) opened->resampler = std::make_unique<SoxrStereoResampler>(clientRate);
    }
    // A second of converted audio and then some, so that steady reading never allocates.
    opened->pending.reserve(4 * static_cast<size_t>(kClientSampleRate) * kClientChannels);
    file = std::move(opened);
    return kOk;
}

ExtAudioFile::Status ExtAudioFile::setProperty(uint32_t propertyId, uint32_t size, const void* data) {
    if (propertyId != kClientDataFormatProperty) return kUnknownProperty;
    if (size != sizeof(AudioStreamDescription) || !data) return kBadPropertySize;
    AudioStreamDescription wanted;
    // Copied out, since the caller's pointer need not be aligned for the struct.
    std::memcpy(&wanted, data, sizeof wanted);
    if (!sameFormat(wanted, stereoFloatClientFormat())) return kUnsupportedFormat;
    clientFormatSet = true;
    return kOk;
}

ExtAudioFile::Status ExtAudioFile::read(uint32_t& frames, AudioBufferList& buffers) {
    const uint32_t asked = frames;
    // Cleared before the checks, so each error return reports 0 frames.
    frames = 0;
    if (!source) return kClosed;
    if (!clientFormatSet) return kNoClientFormat;
    if (buffers.numberBuffers != 1 || buffers.buffers[0].numberChannels != kClientChannels ||
        !buffers.buffers[0].data) {
        return kBadBufferList;
    }
    if (failed) return kReadFailed;

    // The smaller of request and room: 500 frames asked with 16 bytes of room gives 2.
    const uint32_t wanted = std::min(asked, buffers.buffers[0].dataByteSize / kClientBytesPerFrame);
    // No room for a single frame must not pass for the end of the file.
    if (asked > 0 && wanted == 0) return kBadBufferList;
    float* target = static_cast<float*>(buffers.buffers[0].data);
    uint32_t delivered = 0;
    while (delivered < wanted) {
        // The offset counts floats, the result counts frames.
        const size_t available = (pending.size() - pendingOffset) / kClientChannels;
        if (available > 0) {
            const size_t taken = std::min<size_t>(available, wanted - delivered);
            std::memcpy(target + static_cast<size_t>(delivered) * kClientChannels, pending.data() + pendingOffset,
                        taken * kClientBytesPerFrame);
            pendingOffset += taken * kClientChannels;
            delivered += static_cast<uint32_t>(taken);
            // Back to the loop condition, so no further block is decoded once the request is met.
            continue;
        }
        // Everything pending is delivered by now; clear keeps the capacity for the next block.
        pending.clear();
        pendingOffset = 0;
        // Tested after the pending frames, so the flushed tail can spread over several reads and
        // the source is not asked again past its end.
        if (ended) break;

        AudioBlock block;
        bool converted = true;
        switch (source->next(block)) {
            case AudioSource::Result::Block:
                // The rate is checked before convert, as an extreme one would make the resampler
                // costly in memory and time.
                converted = block.sampleRate >= kFewestSourceSampleRate && block.sampleRate <= kMostSourceSampleRate &&
                            resampler->convert(block, pending);
                break;
            case AudioSource::Result::End:
                // The tail lands in pending and leaves through the copy above on the next pass.
                converted = resampler->flush(pending);
                ended = true;
                break;
            case AudioSource::Result::Error:
                converted = false;
                break;
        }
        // Frames already copied in this call are not reported: the count stays 0 and the byte size
        // is set to 0.
        if (!converted) {
            failed = true;
            pending.clear();
            buffers.buffers[0].dataByteSize = 0;
            return kReadFailed;
        }
    }
    frames = delivered;
    buffers.buffers[0].dataByteSize = delivered * kClientBytesPerFrame;
    return kOk;
}

void ExtAudioFile::expectFrames(long long frames) {
    // Client frames become seconds, which do not depend on the source's rate: 341775 frames are 31
    // s.
    if (source && frames > 0) source->expectSeconds(static_cast<double>(frames) / kClientSampleRate);
}

long long ExtAudioFile::estimatedFrames() const {
    if (!source) return -1;
    const double seconds = source->durationSeconds();
    // Written as a negation so that NaN is refused along with negative lengths; the upper bound
    // keeps the cast below in range.
    if (!(seconds >= 0) || seconds > 1e7) return -1;
    // Rounded up, so a part of a frame counts as one: 2.00001 s gives 22051.
    return static_cast<long long>(std::ceil(seconds * kClientSampleRate));
}

// A null source is what the other methods take as closed, so they stay callable after this.
void ExtAudioFile::close() {
    resampler.reset();
    source.reset();
    pending.clear();
    pending.shrink_to_fit();
}

std::string ExtAudioFile::describe(Status status) {
    switch (status) {
        case kOk: return "no error";
        case kFileNotFound: return "no such file";
        case kPermissionDenied: return "permission denied";
        case kNotAudio: return "not an audio file this reader can decode";
        case kNotRegularFile: return "not a regular file (a FIFO, device or socket)";
        case kUnknownProperty: return "unknown property";
        case kBadPropertySize: return "wrong property size";
        case kUnsupportedFormat: return "client data format not supported";
        case kNoClientFormat: return "no client data format set";
        case kBadBufferList: return "unusable buffer list";
        case kReadFailed: return "the audio data cannot be decoded";
        case kClosed: return "the file is closed";
        default: return "status " + std::to_string(status);
    }
}

}  // namespace kestrel
