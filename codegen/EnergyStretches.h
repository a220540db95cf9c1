#pragma once
// A song's subband energies, as an EnergyStream makes them, cut into overlapping
// stretches of detection frames for onset detectors built on each: a stretch's detector
// holds the envelopes of its own frames, of the frames the runs started in it may reach
// past them, and of the frames a run carried over from the stretch before looks back on,
// so that every envelope and every run comes out as over the whole song. The energies
// before the next stretch are dropped once it is handed out.
#include <cstddef>
#include <cstdint>

#include "codegen/EnergyStream.h"
#include "codegen/Matrix.h"
#include "codegen/OnsetDetector.h"

namespace kestrel {

class EnergyStretches {
public:
    static constexpr size_t kFrames = 8192;  // detection frames of a stretch's own, about 24 s
    static constexpr size_t kLookBack = 6;   // frames a run reads before the one it is at

    struct Stretch {
        FloatMatrix energy;     // subband frames 4 first to 4 end + 3
        size_t first = 0;       // the detection frame the stretch's detector starts at
        size_t runFrom = 0;     // its own frames: runFrom to runTo - 1
        size_t runTo = 0;
        size_t songFrames = SIZE_MAX;  // the song's detection frames, once it has ended
    };

    // `reach`: detection frames past its own that a stretch must hold.
    explicit EnergyStretches(size_t framesPast) : reach(framesPast) {}

    // The next stretch whose energies are all made; after the song's end (`ended`), the
    // rest. False when there is none now.
    bool next(EnergyStream& energy, bool ended, Stretch& stretch);

    // Feeds `run` the stretch's own frames of `detector` (built on its energy).
    static void feedOwnFrames(const Stretch& stretch, const OnsetDetector& detector, OnsetDetector::Run& run,
                              OnsetDetector::DecayTable& decay, OnsetDetector::BandOnsets& onsets);

private:
    size_t reach;
    size_t count = 0;  // stretches handed out
};

}  // namespace kestrel
