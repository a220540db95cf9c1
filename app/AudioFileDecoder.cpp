#include "app/AudioFileDecoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "codegen/CodeGenerator.h"
#include "platform/ExtAudioFile.h"
#include "platform/Log.h"

namespace kestrel {
namespace {

constexpr uint32_t kReadChunkBytes = 88200;              // one second of stereo floats at 11025 Hz
constexpr size_t kReadChunkFloats = kReadChunkBytes / sizeof(float);
constexpr size_t kMonoChunkFloats = kReadChunkFloats / 2;
constexpr size_t kBigBufBytes = 1323000;                 // 30 seconds of mono floats
constexpr int kFewestSamplesForCodegen = 11026;          // more than one second

struct FreeDeleter {
    void operator()(float* buffer) const { std::free(buffer); }
};

// The buffer list of one read: one interleaved stereo buffer over the read chunk.
AudioBufferList readChunkList(float* readChunk) {
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0].numberChannels = 2;
    list.buffers[0].dataByteSize = kReadChunkBytes;
    list.buffers[0].data = readChunk;
    return list;
}

std::string readError(ExtAudioFile::Status status) { return "read failed: " + ExtAudioFile::describe(status); }

}  // namespace

FileCodegen codegenForFileWithDetails(const std::string& path) {
    FileCodegen result;
    std::unique_ptr<ExtAudioFile> file;
    ExtAudioFile::Status status = ExtAudioFile::open(path, file);
    if (status != ExtAudioFile::kOk) {
        Log::line("open failed");
        result.error = ExtAudioFile::describe(status);
        return result;
    }

    const AudioStreamDescription clientFormat = ExtAudioFile::stereoFloatClientFormat();
    status = file->setProperty(ExtAudioFile::kClientDataFormatProperty, sizeof clientFormat, &clientFormat);
    if (status != ExtAudioFile::kOk) Log::line("err on set format %d", static_cast<int>(status));

    // The reads below take the buffer's 30 s and one chunk more.
    file->expectFrames(kBigBufBytes / sizeof(float) + kReadChunkBytes / clientFormat.bytesPerFrame);

    std::unique_ptr<float, FreeDeleter> bigBuf(static_cast<float*>(std::malloc(kBigBufBytes)));
    if (!bigBuf) {
        Log::line("Error mallocing bigbuf");
        result.error = "out of memory";
        return result;
    }

    // Scratch of fixed size, used afresh by every read.
    std::array<float, kReadChunkFloats> readChunk;
    std::array<float, kMonoChunkFloats> monoChunk;
    int sampleCount = 0;
    for (;;) {
        AudioBufferList list = readChunkList(readChunk.data());
        uint32_t frames = kReadChunkBytes / clientFormat.bytesPerFrame;
        status = file->read(frames, list);
        if (status != ExtAudioFile::kOk) {
            Log::line("err on read %d", static_cast<int>(status));
            result.error = readError(status);
            return result;
        }
        if (frames == 0) break;

        for (uint32_t i = 0; i < frames; ++i) monoChunk[i] = mixToMono(readChunk[2 * i], readChunk[2 * i + 1]);

        const size_t room = kBigBufBytes - 4 * static_cast<size_t>(sampleCount);
        const size_t chunkBytes = 4 * static_cast<size_t>(frames);
        if (chunkBytes <= room) {
            std::memcpy(bigBuf.get() + sampleCount, monoChunk.data(), chunkBytes);
            sampleCount += static_cast<int>(frames);
        } else {
            std::memcpy(bigBuf.get() + sampleCount, monoChunk.data(), room);
            sampleCount += static_cast<int>(room / 4);
            break;
        }
    }
    result.samples = static_cast<unsigned>(sampleCount);

    if (sampleCount >= kFewestSamplesForCodegen) {
        Log::line("Doing codegen on %d samples...", sampleCount);
        try {
            const CodeGenerator generator(bigBuf.get(), static_cast<unsigned>(sampleCount), 0);
            result.code = generator.getCodeString();
            result.numCodes = generator.getNumCodes();
            Log::line("Done with codegen");
        } catch (const std::exception& failure) {
            // Only exhaustion of memory is expected here; the caller goes on with no code.
            Log::line("codegen failed: %s", failure.what());
            result.code.clear();
            result.numCodes = 0;
            result.error = std::string("code generator failed: ") + failure.what();
        }
    }
    return result;
}

std::string codegenForFile(const std::string& path) { return codegenForFileWithDetails(path).code; }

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
            pcm.reserve(std::min<size_t>(static_cast<size_t>(estimate) + kMonoChunkFloats, maxSamples));
        }
        std::array<float, kReadChunkFloats> readChunk;
        while (pcm.size() < maxSamples) {
            AudioBufferList list = readChunkList(readChunk.data());
            uint32_t frames = kReadChunkBytes / clientFormat.bytesPerFrame;
            status = file->read(frames, list);
            if (status != ExtAudioFile::kOk) {
                Log::line("err on read %d", static_cast<int>(status));
                if (error) *error = readError(status);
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
