/*
 * Puts a copy of the caller's samples into the base class's array, which the base destructor later
 * frees with delete[].
 */
#include "codegen/AudioBufferInput.h"

#include <cstring>

namespace kestrel {

AudioBufferInput::AudioBufferInput() = default;

AudioBufferInput::~AudioBufferInput() = default;

std::string AudioBufferInput::GetName() { return "direct buffer"; }

std::string AudioBufferInput::GetCommandLine(const char*) { return ""; }

void AudioBufferInput::LoadBuffer(const float* samples, unsigned int numSamples) {
    _NumSamples = numSamples;
    _Samples = new float[numSamples];
    // A null pointer is fine with a count of 0, as the copy is then skipped.
    if (numSamples > 0) std::memcpy(_Samples, samples, sizeof(float) * numSamples);
}

}  // namespace kestrel
