#pragma once
// The generator's onset detector, run many times over one song from different starts.
// Every start lies on the song's detection-frame grid, so the band envelopes are those of
// the whole song and are computed once; each run then costs only the detector's own
// state machine. A run gives exactly the onsets that the generator's detector gives on
// the energy matrix cut at that start.
#include <array>
#include <cstddef>
#include <vector>

#include "codegen/Matrix.h"

namespace kestrel {

class WindowOnsetDetector {
public:
    static constexpr unsigned int kBands = 8;

    // `energy` is the subband energy matrix of the whole song (8 rows). A noise floor above
    // 0 adds that fraction of each band's mean energy to every frame first, so that the
    // detector sees the song as through steady noise: weak onsets sink below it.
    explicit WindowOnsetDetector(const FloatMatrix& energy, float noiseFloor = 0.0f);

    // Detection frames of the song.
    size_t frameCount() const { return frames; }
    // Onsets (detection frames counted from the song's start) of a detector started at
    // detection frame `start` and fed `length` frames (cut at the song's end).
    void detect(size_t start, size_t length, std::array<std::vector<unsigned int>, kBands>& onsets) const;

private:
    size_t subbandFrames;
    size_t frames;
    std::vector<float> envelope;  // frame-major: envelope[i * kBands + b]
    std::vector<double> decay;  // exp(-1 / tau) for every whole tau a run can reach
};

}  // namespace kestrel
