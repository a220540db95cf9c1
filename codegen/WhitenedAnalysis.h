#pragma once
// The first two stages run together, as the facade runs them: PCM is whitened, held in
// a sample input and analysed into the subband energy matrix. For callers that need the
// matrix itself (a catalog restarting the onset detector, tools, tests); the facade
// keeps its own order of creating and releasing the stages.
#include "codegen/AudioBufferInput.h"
#include "codegen/SubbandAnalysis.h"

namespace kestrel {

class WhitenedAnalysis {
public:
    WhitenedAnalysis(const float* pcm, unsigned int numSamples);
    WhitenedAnalysis(const WhitenedAnalysis&) = delete;
    WhitenedAnalysis& operator=(const WhitenedAnalysis&) = delete;

    SubbandAnalysis& analysis() { return _Analysis; }

private:
    AudioBufferInput _Input;  // holds the whitened samples the analysis borrows
    SubbandAnalysis _Analysis;
};

}  // namespace kestrel
