#pragma once
// Holder of one channel of 32-bit float samples, and the path that fills it from the
// raw 16-bit output of an external decoding command.
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrel {

class AudioStreamInput {
public:
    static constexpr unsigned int kSamplesPerChunk = 110250;  // ten seconds at 11025 Hz

    AudioStreamInput();
    virtual ~AudioStreamInput();
    AudioStreamInput(const AudioStreamInput&) = delete;
    AudioStreamInput& operator=(const AudioStreamInput&) = delete;

    virtual bool ProcessFile(const char* filename, int startOffset = 0, int duration = 0);
    virtual std::string GetName() = 0;
    virtual bool CanProcess(const char* filename);
    virtual std::string GetCommandLine(const char* filename) = 0;

    bool ProcessFilePointer(FILE* stream);
    float* getSamples() { return _Samples; }
    unsigned int getNumSamples() const { return _NumSamples; }

protected:
    float* _Samples;
    unsigned int _NumSamples;
    int _StartOffset;
    int _Duration;
};

}  // namespace kestrel
