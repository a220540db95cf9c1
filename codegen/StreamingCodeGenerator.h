#pragma once
// The code string of a song that arrives in pieces, the same as CodeGenerator gives for
// the whole song at once, without holding the song: its energies are made as it comes
// (EnergyStream) and the onset detector runs on over stretches of them (EnergyStretches),
// so that only the onsets found are kept, however long the song.
#include <cstddef>
#include <string>

#include "codegen/EnergyStream.h"
#include "codegen/EnergyStretches.h"
#include "codegen/Fingerprint.h"
#include "codegen/OnsetDetector.h"

namespace kestrel {

class StreamingCodeGenerator {
public:
    explicit StreamingCodeGenerator(int startOffset = 0);

    // Throws std::runtime_error("File was too big\n") past CodeGenerator::kMaxSamples.
    void push(const float* pcm, size_t count);
    // The song ends; throws as CodeGenerator does for too few samples.
    void finish();

    std::string getCodeString() const { return _CodeString; }
    int getNumCodes() const { return _NumCodes; }

private:
    void detectReady(bool ended);

    Fingerprint _Timing;
    EnergyStream _Energy;
    EnergyStretches _Stretches;
    OnsetDetector::Run _Run;
    OnsetDetector::DecayTable _Decay;
    OnsetDetector::BandOnsets _Onsets;
    std::string _CodeString;
    int _NumCodes = 0;
};

}  // namespace kestrel
