#include "codegen/EnergyStream.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrel {
namespace {

constexpr size_t kBlock = Whitening::kBlockLength;
// A frame reads 128 samples from 8 t on, and the whole-song analysis makes
// (samples - 127) / 8 frames: frame t is made once 8 t + 135 samples are whitened.
constexpr size_t kSamplesPastFrameStart = 135;

}  // namespace

void EnergyStream::push(const float* samples, size_t count) {
    unwhitened.insert(unwhitened.end(), samples, samples + count);
    pushed += count;
    // A block is whitened as the whole song's is once a sample past it shows it is not
    // the song's last block.
    size_t used = 0;
    while (unwhitened.size() - used > kBlock) {
        const size_t at = whitened.size();
        whitened.resize(at + kBlock);
        whitening.WhitenBlock(unwhitened.data() + used, static_cast<int>(kBlock), false, whitened.data() + at);
        used += kBlock;
    }
    unwhitened.erase(unwhitened.begin(), unwhitened.begin() + static_cast<std::ptrdiff_t>(used));
    if (used > 0) analyseReady();
}

void EnergyStream::finish() {
    // The last block leaves its final sample 0, as the whole-song whitening does.
    if (!unwhitened.empty()) {
        const size_t at = whitened.size();
        whitened.resize(at + unwhitened.size(), 0.0f);
        whitening.WhitenBlock(unwhitened.data(), static_cast<int>(unwhitened.size() - 1), true, whitened.data() + at);
        unwhitened.clear();
    }
    analyseReady();
    if (made == 0) {
        throw std::invalid_argument("too few samples for one subband frame (at least 135 are needed, got " +
                                    std::to_string(pushed) + ")");
    }
}

void EnergyStream::analyseReady() {
    const size_t whitenedEnd = whitenedStart + whitened.size();
    if (whitenedEnd < kSamplesPastFrameStart) return;
    const size_t ready = (whitenedEnd - kSamplesPastFrameStart) / SubbandAnalysis::kHop + 1;
    if (ready <= made) return;
    const size_t count = ready - made;
    scratch.resize(count * kBands);
    analysis.ComputeFrames(whitened.data() + (made * SubbandAnalysis::kHop - whitenedStart),
                           static_cast<unsigned int>(count), scratch.data(), count);
    for (unsigned int b = 0; b < kBands; ++b)
        energy[b].insert(energy[b].end(), scratch.begin() + static_cast<std::ptrdiff_t>(b * count),
                         scratch.begin() + static_cast<std::ptrdiff_t>((b + 1) * count));
    made = ready;
    // Later frames start from here on.
    const size_t keepFrom = made * SubbandAnalysis::kHop;
    whitened.erase(whitened.begin(), whitened.begin() + static_cast<std::ptrdiff_t>(keepFrom - whitenedStart));
    whitenedStart = keepFrom;
}

void EnergyStream::dropBefore(size_t frame) {
    if (frame <= firstKept) return;
    const size_t drop = std::min(frame, made) - firstKept;
    for (auto& row : energy) row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(drop));
    firstKept += drop;
}

size_t EnergyStream::floatsHeld() const {
    size_t held = unwhitened.capacity() + whitened.capacity() + scratch.capacity();
    for (const auto& row : energy) held += row.capacity();
    return held;
}

}  // namespace kestrel
