/*
 * Turns up to 30 seconds of an audio file into a code string, taken from its start or from near
 * its end. The start path reads stereo chunks, mixes each to mono and appends it to one heap
 * buffer until the file ends or the buffer is full. The end path has decodeFileToMono decode the
 * file and picks a window of the samples. Both finish in generate, which fills the FileCodegen
 * handed back; a clip too short to code leaves its code and its error empty.
 */
#include "app/AudioFileDecoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "codegen/CodeGenerator.h"
#include "platform/Log.h"

namespace kestrel {
namespace {

constexpr size_t kMonoChunkFloats = kClientReadChunkFloats / 2;
constexpr size_t kBigBufBytes = 1323000;                 // 30 seconds of mono floats
constexpr int kFewestSamplesForCodegen = 11026;          // more than one second

// 1323000 / 4 = 330750 samples, which is 30 * 11025.
constexpr size_t kBigBufSamples = kBigBufBytes / sizeof(float);
constexpr size_t kSampleRate = 11025;

// The code string of `count` mono samples into `result`, which keeps how many there were.
void generate(const float* pcm, unsigned count, int startOffset, FileCodegen& result) {
    // Set before the length check, so a clip too short to code still reports how much was read.
    result.samples = count;
    result.startOffset = startOffset;
    if (count < kFewestSamplesForCodegen) return;
    Log::line("Doing codegen on %u samples...", count);
    try {
        const CodeGenerator generator(pcm, count, startOffset);
        result.code = generator.getCodeString();
        result.numCodes = generator.getNumCodes();
        Log::line("Done with codegen");
    } catch (const std::exception& failure) {
        // Only exhaustion of memory is expected here; the caller goes on with no code.
        Log::line("codegen failed: %s", failure.what());
        // getCodeString may have succeeded before getNumCodes threw, so both fields are reset
        // together.
        result.code.clear();
        result.numCodes = 0;
        result.error = std::string("code generator failed: ") + failure.what();
    }
}

// The buffer comes from malloc and must go back through free; unique_ptr's default deleter would
// use delete.
struct FreeDeleter {
    void operator()(float* buffer) const { std::free(buffer); }
};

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
    file->expectFrames(kBigBufBytes / sizeof(float) + kClientReadChunkBytes / clientFormat.bytesPerFrame);

    std::unique_ptr<float, FreeDeleter> bigBuf(static_cast<float*>(std::malloc(kBigBufBytes)));
    if (!bigBuf) {
        Log::line("Error mallocing bigbuf");
        result.error = "out of memory";
        return result;
    }

    // Scratch of fixed size, used afresh by every read.
    std::array<float, kClientReadChunkFloats> readChunk;
    std::array<float, kMonoChunkFloats> monoChunk;
    int sampleCount = 0;
    for (;;) {
        AudioBufferList list = clientReadChunkList(readChunk.data());
        // frames goes in as the room of one chunk and comes out as the number read, so it is set
        // again on every pass.
        uint32_t frames = kClientReadChunkBytes / clientFormat.bytesPerFrame;
        status = file->read(frames, list);
        if (status != ExtAudioFile::kOk) {
            Log::line("err on read %d", static_cast<int>(status));
            // Samples already read are dropped: a file that fails midway gives an error, not the
            // code of its first part.
            result.error = clientReadError(status);
            return result;
        }
        if (frames == 0) break;

        for (uint32_t i = 0; i < frames; ++i) monoChunk[i] = mixToMono(readChunk[2 * i], readChunk[2 * i + 1]);

        // sampleCount stops at 330750, so this cannot wrap below zero. With 330000 samples held,
        // 1323000 - 1320000 = 3000 bytes are left, and a longer chunk gives only its first 750
        // samples.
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
    generate(bigBuf.get(), static_cast<unsigned>(sampleCount), 0, result);
    return result;
}

FileCodegen codegenForFileEnd(const std::string& path) {
    std::vector<float> pcm;
    FileCodegen result;
    if (!decodeFileToMono(path, pcm, CodeGenerator::kMaxSamples, &result.error)) return result;
    if (pcm.size() <= kBigBufSamples) return codegenForFileWithDetails(path);
    // Whole seconds, so that the start offset says exactly where the window begins.
    const size_t offset = (pcm.size() - kBigBufSamples) / kSampleRate;
    // For 463550 samples, (463550 - 330750) / 11025 rounds down to 12, so the window covers
    // samples 132300 to 463049 and the last 500 are left out. Less than a second is lost this way.
    generate(pcm.data() + offset * kSampleRate, static_cast<unsigned>(kBigBufSamples), static_cast<int>(offset),
             result);
    return result;
}

std::string codegenForFile(const std::string& path) { return codegenForFileWithDetails(path).code; }

}  // namespace kestrel
