/*
 * Turns an audio file into mono samples by pulling stereo chunks through ExtAudioFile and
 * averaging each frame. MonoFileReader keeps one decoded chunk and its position in it, so callers
 * may ask for pieces of any size without losing samples between calls. decodeFileToMono drives
 * that reader until it yields nothing, growing the caller's vector piece by piece. Failures travel
 * back as false with an optional reason, and the collecting function then empties its output.
 */
#include "platform/MonoFileDecoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "platform/Log.h"

namespace kestrel {

// The list only points at the caller's chunk, which must outlive the read that fills it.
AudioBufferList clientReadChunkList(float* chunk) {
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0].numberChannels = 2;
    list.buffers[0].dataByteSize = kClientReadChunkBytes;
    list.buffers[0].data = chunk;
    return list;
}

std::string clientReadError(ExtAudioFile::Status status) { return "read failed: " + ExtAudioFile::describe(status); }

bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples) {
    return decodeFileToMono(path, pcm, maxSamples, nullptr);
}

std::unique_ptr<MonoFileReader> MonoFileReader::open(const std::string& path, size_t maxSamples, std::string* error) {
    std::unique_ptr<ExtAudioFile> file;
    ExtAudioFile::Status status = ExtAudioFile::open(path, file, ExtAudioFile::Reading::Whole);
    if (status != ExtAudioFile::kOk) {
        Log::line("open failed");
        if (error) *error = ExtAudioFile::describe(status);
        return nullptr;
    }
    const AudioStreamDescription clientFormat = ExtAudioFile::stereoFloatClientFormat();
    status = file->setProperty(ExtAudioFile::kClientDataFormatProperty, sizeof clientFormat, &clientFormat);
    if (status != ExtAudioFile::kOk) Log::line("err on set format %d", static_cast<int>(status));
    // The constructor is private, so make_unique could not reach it.
    return std::unique_ptr<MonoFileReader>(new MonoFileReader(std::move(file), maxSamples));
}

MonoFileReader::MonoFileReader(std::unique_ptr<ExtAudioFile> opened, size_t maxSamples)
    : file(std::move(opened)), left(maxSamples), chunk(kClientReadChunkFloats) {}

bool MonoFileReader::read(float* out, size_t room, size_t& got, std::string* error) {
    got = 0;
    while (got < room && left > 0) {
        // True at the first call as well, since both counts start at zero. A new chunk is read
        // only when the old one is used up, because it overwrites the same memory.
        if (chunkUsed == chunkFrames) {
            AudioBufferList list = clientReadChunkList(chunk.data());
            // Carries the request in and the number of frames delivered out.
            uint32_t frames = kClientReadChunkBytes / ExtAudioFile::stereoFloatClientFormat().bytesPerFrame;
            const ExtAudioFile::Status status = file->read(frames, list);
            if (status != ExtAudioFile::kOk) {
                Log::line("err on read %d", static_cast<int>(status));
                if (error) *error = clientReadError(status);
                // Samples already written to `out` during this call are disowned, so a failed call
                // never reports a partial piece.
                got = 0;
                return false;
            }
            if (frames == 0) break;
            chunkFrames = frames;
            chunkUsed = 0;
        }
        // Whichever runs out first decides: the chunk, the caller's room or the limit. With a
        // limit of 11026 and full chunks, the second chunk gives up just one sample.
        const size_t taken = std::min({chunkFrames - chunkUsed, room - got, left});
        const float* frame = chunk.data() + 2 * chunkUsed;
        for (size_t i = 0; i < taken; ++i) out[got + i] = mixToMono(frame[2 * i], frame[2 * i + 1]);
        chunkUsed += taken;
        got += taken;
        left -= taken;
    }
    return true;
}

bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples, std::string* error) {
    pcm.clear();
    try {
        std::unique_ptr<MonoFileReader> reader = MonoFileReader::open(path, maxSamples, error);
        if (!reader) return false;
        const long long estimate = reader->estimatedSamples();
        // An unknown length skips the reservation and the vector simply grows. A header that
        // promises 20000 samples reserves 31025, unless maxSamples is lower.
        if (estimate > 0) {
            // A little over the header's length, so that a slightly short estimate does
            // not double the buffer at the very end.
            pcm.reserve(std::min<size_t>(static_cast<size_t>(estimate) + kClientReadChunkFloats / 2, maxSamples));
        }
        for (;;) {
            const size_t used = pcm.size();
            // Reaches zero once maxSamples are held; the read then yields nothing and ends the
            // loop.
            const size_t room = std::min(kClientReadChunkFloats / 2, maxSamples - used);
            pcm.resize(used + room);
            size_t got = 0;
            if (!reader->read(pcm.data() + used, room, got, error)) {
                pcm.clear();
                // clear keeps the capacity, so this asks for the memory to be given back too.
                pcm.shrink_to_fit();
                return false;
            }
            pcm.resize(used + got);
            if (got == 0) break;
        }
    } catch (const std::bad_alloc&) {
        Log::line("Error mallocing bigbuf");
        if (error) *error = "out of memory";
        pcm.clear();
        pcm.shrink_to_fit();
        return false;
    }
    return true;
}

}  // namespace kestrel
