#include "codegen/WhitenedAnalysis.h"

#include "codegen/Whitening.h"

namespace kestrel {
namespace {

// The input is filled before the analysis is built on it, which reads its samples then.
AudioBufferInput* whitenInto(AudioBufferInput& input, const float* pcm, unsigned int numSamples) {
    Whitening whitening(pcm, static_cast<int>(numSamples));
    whitening.Compute();
    input.LoadBuffer(whitening.getWhitenedSamples(), static_cast<unsigned int>(whitening.getNumSamples()));
    return &input;
}

}  // namespace

WhitenedAnalysis::WhitenedAnalysis(const float* pcm, unsigned int numSamples)
    : _Analysis(whitenInto(_Input, pcm, numSamples)) {
    _Analysis.Compute();
}

}  // namespace kestrel
