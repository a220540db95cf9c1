#pragma once
// Onset detection per band, in two steps: the band envelopes of a subband energy matrix,
// computed once, then the adaptive-threshold detector, run afresh from any detection
// frame over any length of them. A run from frame s finds exactly what a detector finds
// on the energy matrix cut at subband frame 4 s, so a catalog can restart it at many
// points of one song for the price of the state machine alone. A run may also go on across
// detectors built on consecutive overlapping stretches of a long song (Run), so that the
// song's envelopes need not be held whole.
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

    // The detector's state between frames. Its onsets are counted in frames from the
    // run's start plus `firstFrame`.
    class Run {
    public:
        Run(int targetGap, size_t firstFrame) : _TargetGap(targetGap), _NextFrame(firstFrame) {}
        // The next `count` frames: those of `detector` from its frame `from` on. The
        // detector must also hold the 6 frames before `from` once this run has fed that
        // many. Onsets are added to `onsets`.
        void Feed(const OnsetDetector& detector, size_t from, size_t count, DecayTable& decay, BandOnsets& onsets);

    private:
        static constexpr size_t kLookBack = 6;
        int _TargetGap;
        size_t _NextFrame;
        size_t _Fed = 0;
        unsigned int _LongestTau = 1;
        double _Threshold[kBands] = {};
        double _Memory[kBands] = {};
        unsigned int _Tau[kBands] = {};
        bool _WasAbove[kBands] = {};
        int _FramesSince[kBands] = {};
    };

private:
    size_t _NumFrames;
    std::vector<float> _Envelope;  // frame-major: _Envelope[i * kBands + b]
    DecayTable _Decay;
};

}  // namespace kestrel
