#pragma once
// Onset detection per band, in two steps: the band envelopes of a subband energy matrix,
// computed once, then the adaptive-threshold detector, run afresh from any detection
// frame over any length of them. A run from frame s finds exactly what a detector finds
// on the energy matrix cut at subband frame 4 s, so a catalog can restart it at many
// points of one song for the price of the state machine alone.
#include <array>
#include <cstddef>
#include <vector>

#include "codegen/Matrix.h"
#include "codegen/SubbandAnalysis.h"

namespace kestrel {

class OnsetDetector {
public:
    static constexpr unsigned int kBands = SubbandAnalysis::kBands;
    // Subband frames per detection frame (the envelope window spans two of them).
    static constexpr unsigned int kHop = 4;
    // An onset closer than this many frames to the band's previous one replaces it.
    static constexpr int kDeadTime = 128;

    // Onsets of each band in detection frames, ascending.
    using BandOnsets = std::array<std::vector<unsigned int>, kBands>;

    // The envelopes of `energy` (8 rows); no frames below kHop subband frames.
    explicit OnsetDetector(const FloatMatrix& energy);

    size_t getNumFrames() const { return _NumFrames; }

    // The onsets (frames counted from the envelope's start) of a detector started at
    // frame `start` and fed `length` frames, cut at the last one; none past the end.
    void Detect(size_t start, size_t length, int targetGap, BandOnsets& onsets);

    // The Hann window of length 8 over which the band energies are summed.
    static void EnvelopeWindow(float window[8]);

private:
    // The threshold's decay factor exp(-1 / tau) for a time constant of tau frames; each is
    // computed once, for the longest run so far, then kept for every later run.
    class DecayTable {
    public:
        explicit DecayTable(size_t capacity) { _Factors.reserve(capacity + 1); }
        // The factors of every tau from 0 (unused) to `longest`.
        const double* getFactors(size_t longest);

    private:
        std::vector<double> _Factors;
    };

    size_t _NumFrames;
    std::vector<float> _Envelope;  // frame-major: _Envelope[i * kBands + b]
    DecayTable _Decay;
};

}  // namespace kestrel
