/*
 * Computes a song's band envelopes and a decay table once, then finds onsets in any stretch of
 * them with a threshold that adapts to each band. The constructor weights 8 energy columns per
 * frame and moves on by 4; detect starts its state afresh and follows the bands independently. It
 * changes no member, so runs may come in any order.
 */
#include "service/WindowOnsetDetector.h"

#include <cmath>

#include "codegen/Fingerprint.h"

namespace kestrel {
namespace {

constexpr double kFilter[3] = {0.1883, 0.423, 0.3392};
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;

}  // namespace

WindowOnsetDetector::WindowOnsetDetector(const FloatMatrix& energy, float noiseFloor) : subbandFrames(energy.size2()) {
    // Each frame needs 8 columns, 4 of them shared with the next. 40 columns give 9 frames, the
    // last reading columns 32 to 39; fewer than 8 give none.
    const int count = static_cast<int>(static_cast<float>(subbandFrames) / 4.0f) - 1;
    frames = count > 0 ? static_cast<size_t>(count) : 0;
    float window[8];
    Fingerprint::EnvelopeWindow(window);
    envelope.resize(frames * kBands);
    const float* rows = frames > 0 ? &energy.data()[0] : nullptr;
    for (unsigned int b = 0; b < kBands; ++b) {
        // The energies lie band after band, while the envelope is stored frame after frame, the
        // order in which detect reads it.
        const float* row = rows + static_cast<size_t>(b) * subbandFrames;
        float floor = 0.0f;
        if (noiseFloor > 0.0f) {
            double mean = 0;
            for (size_t t = 0; t < subbandFrames; ++t) mean += row[t];
            floor = noiseFloor * static_cast<float>(mean / static_cast<double>(subbandFrames));
        }
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            if (floor > 0.0f) {
                for (int k = 0; k < 8; ++k) sum += (row[4 * i + static_cast<size_t>(k)] + floor) * window[k];
            } else {
                for (int k = 0; k < 8; ++k) sum += row[4 * i + static_cast<size_t>(k)] * window[k];
            }
            envelope[i * kBands + b] = std::sqrt(sum);
        }
    }
    // The time constant starts at 1 and moves by 1 per frame, so it stays a whole number
    // no larger than the frame count plus one.
    decay.resize(frames + 2);
    // Never read, as detect keeps tau at 1 or more; it lets tau itself be the index. Tau 1 keeps
    // about 0.37 of the threshold per frame, tau 100 about 0.99.
    decay[0] = 0.0;
    for (size_t t = 1; t < decay.size(); ++t) decay[t] = std::exp(-1.0 / static_cast<double>(t));
}

void WindowOnsetDetector::detect(size_t start, size_t length,
                                 std::array<std::vector<unsigned int>, kBands>& onsets) const {
    for (auto& band : onsets) band.clear();
    if (start >= frames) return;
    // A cut matrix of 4 * (length + 1) columns gives the generator exactly `length` frames.
    const size_t count = std::min(length, frames - start);
    const float* y = &envelope[start * kBands];

    double threshold[kBands], tau[kBands], memory[kBands];
    bool wasAbove[kBands];
    int framesSince[kBands];
    for (unsigned int b = 0; b < kBands; ++b) {
        threshold[b] = y[b];
        tau[b] = 1.0;
        memory[b] = 0.0;
        wasAbove[b] = false;
        framesSince[b] = 0;
    }
    for (size_t i = 0; i < count; ++i) {
        for (unsigned int b = 0; b < kBands; ++b) {
            double x = 0.0;
            if (i >= 6) {
                // Compares the newest frames with older ones mirrored about frame i - 3: i with i
                // - 6, i - 1 with i - 5, i - 2 with i - 4. Before frame 6 of a run there is
                // nothing to compare, even if the song has earlier frames.
                for (size_t k = 0; k < 3; ++k) {
                    const float d = y[(i - k) * kBands + b] - y[(i - 6 + k) * kBands + b];
                    x = kFilter[k] * static_cast<double>(d) + x;
                }
            }
            x = memory[b] * kLeak + x;
            memory[b] = x;
            const bool above = x > threshold[b];
            // The threshold jumps above the value that crossed it, so the signal must grow by more
            // than a tenth to stay above on the next frame.
            if (above) threshold[b] = x * kOvershoot;
            else threshold[b] = threshold[b] * decay[static_cast<size_t>(tau[b])];

            // An onset is noted where the signal drops back under the threshold, not where it
            // rose. A rise still going on when the run ends gives none.
            if (!above && wasAbove[b]) {
                std::vector<unsigned int>& band = onsets[b];
                const unsigned int frame = static_cast<unsigned int>(start + i);
                // Of two onsets closer than the dead time the later one replaces the earlier.
                if (!band.empty() && static_cast<long>(band.back()) > static_cast<long>(frame) - Fingerprint::kDeadTime)
                    band.pop_back();
                band.push_back(frame);
                framesSince[b] = 0;
            }
            ++framesSince[b];
            // When onsets are overdue, a smaller tau makes the threshold fall faster and the next
            // one likelier; otherwise it falls more slowly each frame.
            if (framesSince[b] > Fingerprint::kTargetGap) {
                tau[b] = tau[b] - 1.0;
                if (tau[b] < 1.0) tau[b] = 1.0;
            } else {
                tau[b] = tau[b] + 1.0;
            }
            wasAbove[b] = above;
        }
    }
}

}  // namespace kestrel
