#pragma once
// A sample input filled from PCM already in memory.
#include "codegen/AudioStreamInput.h"

namespace kestrel {

class AudioBufferInput : public AudioStreamInput {
public:
    AudioBufferInput();
    ~AudioBufferInput() override;

    std::string GetName() override;
    std::string GetCommandLine(const char* filename) override;
    // Copies numSamples floats; the caller keeps its buffer.
    void LoadBuffer(const float* samples, unsigned int numSamples);
};

}  // namespace kestrel
