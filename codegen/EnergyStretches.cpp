/*
 * Cuts a growing series of subband energies into stretches that a detector can be built on, one
 * per successful call of next. A call waits until enough energy is made, copies it out, then lets
 * the stream drop what the following stretch will not read. The caller builds a detector on the
 * copy and feeds one continuing run through feedOwnFrames, stretch after stretch in order.
 */
#include "codegen/EnergyStretches.h"

#include <algorithm>

namespace kestrel {
namespace {

constexpr size_t kSubbandPerDetection = OnsetDetector::kHop;

// The detection frames of a song of `subbandFrames` subband frames, as OnsetDetector counts them.
size_t detectionFrames(size_t subbandFrames) {
    const int frames =
        static_cast<int>(static_cast<float>(subbandFrames) / static_cast<float>(kSubbandPerDetection)) - 1;
    return frames > 0 ? static_cast<size_t>(frames) : 0;
}

}  // namespace

bool EnergyStretches::next(EnergyStream& energy, bool ended, Stretch& stretch) {
    // No frame comes before the first stretch; the second starts at 8192 - 6 = 8186.
    const size_t first = count == 0 ? 0 : count * kFrames - kLookBack;
    const size_t runFrom = count * kFrames;
    size_t end = runFrom + kFrames + reach;
    size_t songFrames = SIZE_MAX;
    if (ended) {
        songFrames = detectionFrames(energy.frames());
        if (runFrom >= songFrames) return false;
        end = std::min(end, songFrames);
    } else if (energy.frames() < kSubbandPerDetection * (end + 1)) {
        // Detection frame end - 1 reads subband frames up to 4 end + 3, hence the end + 1 hops.
        return false;
    }
    stretch.energy = FloatMatrix(EnergyStream::kBands, kSubbandPerDetection * (end - first + 1));
    const size_t columns = stretch.energy.size2();
    for (unsigned int b = 0; b < EnergyStream::kBands; ++b) {
        const float* row = energy.band(b) + (kSubbandPerDetection * first - energy.firstFrame());
        std::copy(row, row + columns, &stretch.energy.data()[0] + static_cast<size_t>(b) * columns);
    }
    stretch.first = first;
    stretch.runFrom = runFrom;
    stretch.runTo = std::min(runFrom + kFrames, end);
    stretch.songFrames = songFrames;
    ++count;
    // Only after the copy, since this erases rows; count is already raised, so the cut falls at
    // the next stretch's first frame.
    energy.dropBefore(kSubbandPerDetection * (count * kFrames - kLookBack));
    return true;
}

void EnergyStretches::feedOwnFrames(const Stretch& stretch, const OnsetDetector& detector, OnsetDetector::Run& run,
                                    OnsetDetector::DecayTable& decay, OnsetDetector::BandOnsets& onsets) {
    if (stretch.runTo > stretch.runFrom)
        run.Feed(detector, stretch.runFrom - stretch.first, stretch.runTo - stretch.runFrom, decay, onsets);
}

}  // namespace kestrel
