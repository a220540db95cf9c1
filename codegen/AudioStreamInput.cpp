/*
 * Fills a float array from raw 16-bit samples. ProcessFile takes a shell command from the
 * subclass, opens it as a pipe and passes that to ProcessFilePointer, which reads to the end and
 * converts. Array and count are shared with subclasses, and the destructor uses delete[], so a
 * subclass must allocate with new[].
 */
#include "codegen/AudioStreamInput.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>

#include "codegen/File.h"

namespace kestrel {

AudioStreamInput::AudioStreamInput() : _Samples(nullptr), _NumSamples(0), _StartOffset(0), _Duration(0) {}

AudioStreamInput::~AudioStreamInput() {
    delete[] _Samples;
    _Samples = nullptr;
}

bool AudioStreamInput::CanProcess(const char*) { return true; }

bool AudioStreamInput::ProcessFile(const char* filename, int startOffset, int duration) {
    if (!File::Exists(filename) || !CanProcess(filename)) return false;
    // Kept before the command is asked for, so that a subclass's GetCommandLine sees them.
    _StartOffset = startOffset;
    _Duration = duration;
    const std::string command = GetCommandLine(filename);
    FILE* stream = popen(command.c_str(), "r");
    if (stream == nullptr) {
        std::fprintf(stderr, "AudioStreamInput::ProcessFile can't open %s\n", filename);
        return false;
    }
    const bool read = ProcessFilePointer(stream);
    const int status = pclose(stream);
    // The exit status counts too: a command that fails after writing some samples gives false,
    // though those samples are kept.
    return read && status == 0;
}

bool AudioStreamInput::ProcessFilePointer(FILE* stream) {
    // The length is open until the stream ends: collect fixed chunks, then allocate the
    // float array once at its exact size.
    std::list<std::unique_ptr<int16_t[]>> chunks;
    for (;;) {
        auto chunk = std::make_unique<int16_t[]>(kSamplesPerChunk);
        // Items are two bytes wide, so an odd last byte is not counted. fread returns fewer than
        // asked only at the end or on an error, so chunks before that are full, as the copy below
        // expects.
        const size_t items = std::fread(chunk.get(), 2, kSamplesPerChunk, stream);
        _NumSamples += static_cast<unsigned int>(items);
        chunks.push_back(std::move(chunk));
        if (items == 0) break;
    }

    _Samples = new float[_NumSamples];
    unsigned int written = 0;
    unsigned int samplesLeft = _NumSamples;
    for (auto& chunk : chunks) {
        // For 110251 samples the chunks give 110250, 1 and 0.
        const unsigned int n = samplesLeft < kSamplesPerChunk ? samplesLeft : kSamplesPerChunk;
        for (unsigned int i = 0; i < n; ++i) _Samples[written++] = static_cast<float>(chunk[i]) / 32768.0f;
        samplesLeft -= n;
        chunk.reset();
    }
    assert(samplesLeft == 0);

    if (std::ferror(stream)) {
        std::perror("ProcessFilePointer error");
        return false;
    }
    return true;
}

}  // namespace kestrel
