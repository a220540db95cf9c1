#include "platform/MonoFileDecoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "platform/Log.h"

namespace kestrel {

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

bool decodeFileToMono(const std::string& path, std::vector<float>& pcm, size_t maxSamples, std::string* error) {
    pcm.clear();
    std::unique_ptr<ExtAudioFile> file;
    ExtAudioFile::Status status = ExtAudioFile::open(path, file, ExtAudioFile::Reading::Whole);
    if (status != ExtAudioFile::kOk) {
        Log::line("open failed");
        if (error) *error = ExtAudioFile::describe(status);
        return false;
    }
    const AudioStreamDescription clientFormat = ExtAudioFile::stereoFloatClientFormat();
    status = file->setProperty(ExtAudioFile::kClientDataFormatProperty, sizeof clientFormat, &clientFormat);
    if (status != ExtAudioFile::kOk) Log::line("err on set format %d", static_cast<int>(status));

    try {
        const long long estimate = file->estimatedFrames();
        if (estimate > 0) {
            // A little over the header's length, so that a slightly short estimate does
            // not double the buffer at the very end.
            pcm.reserve(std::min<size_t>(static_cast<size_t>(estimate) + kClientReadChunkFloats / 2, maxSamples));
        }
        std::array<float, kClientReadChunkFloats> readChunk;
        while (pcm.size() < maxSamples) {
            AudioBufferList list = clientReadChunkList(readChunk.data());
            uint32_t frames = kClientReadChunkBytes / clientFormat.bytesPerFrame;
            status = file->read(frames, list);
            if (status != ExtAudioFile::kOk) {
                Log::line("err on read %d", static_cast<int>(status));
                if (error) *error = clientReadError(status);
                pcm.clear();
                pcm.shrink_to_fit();
                return false;
            }
            if (frames == 0) break;
            const size_t taken = std::min<size_t>(frames, maxSamples - pcm.size());
            const size_t used = pcm.size();
            pcm.resize(used + taken);
            float* mono = pcm.data() + used;
            for (size_t i = 0; i < taken; ++i) mono[i] = mixToMono(readChunk[2 * i], readChunk[2 * i + 1]);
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
