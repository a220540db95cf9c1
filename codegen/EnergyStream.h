#pragma once
// The generator's first two stages over a song that arrives in pieces: samples are
// whitened block by block and analysed into subband energy frames as soon as the frames
// are final, and the caller drops the frames it is done with, so that a long song is
// never held whole. The frames are those WhitenedAnalysis gives for the whole song, bit
// for bit.
#include <array>
#include <cstddef>
#include <vector>

#include "codegen/SubbandAnalysis.h"
#include "codegen/Whitening.h"

namespace kestrel {

class EnergyStream {
public:
    static constexpr unsigned int kBands = SubbandAnalysis::kBands;

    void push(const float* samples, size_t count);
    // The song ends: its last block and frames. Throws std::invalid_argument, as the
    // whole-song analysis does, when the song has no frame at all.
    void finish();

    size_t samples() const { return pushed; }
    // Frames made so far, counted from the song's start; frames from firstFrame() on are held.
    size_t frames() const { return made; }
    size_t firstFrame() const { return firstKept; }
    // Band b of frames firstFrame() to frames() - 1.
    const float* band(unsigned int b) const { return energy[b].data(); }
    void dropBefore(size_t frame);

    // Samples and energies held now, in floats.
    size_t floatsHeld() const;

private:
    void analyseReady();

    Whitening whitening;
    SubbandAnalysis analysis;
    std::vector<float> unwhitened;  // from the start of the next block on
    std::vector<float> whitened;    // from sample whitenedStart on
    size_t whitenedStart = 0;
    size_t pushed = 0;
    std::array<std::vector<float>, kBands> energy;
    size_t firstKept = 0;
    size_t made = 0;
    std::vector<float> scratch;
};

}  // namespace kestrel
