/*
 * Reduces subband energies to one envelope per band and marks an onset where the filtered envelope
 * drops back under an adaptive threshold. The constructor computes the envelopes, stored frame by
 * frame with the bands side by side. Run::Feed scans them and keeps threshold, time constant and
 * filter memory between calls, so a long song can be fed in consecutive pieces; Detect is one
 * fresh run over a range.
 */
#include "codegen/OnsetDetector.h"

#include <algorithm>
#include <cmath>

namespace kestrel {
namespace {

constexpr double kFilter[3] = {0.1883, 0.423, 0.3392};
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;

size_t frameCount(const FloatMatrix& energy) {
    // Frame i reads subband frames 4 i to 4 i + 7, so the last hop starts no frame: 11 / 4 is cut
    // to 2, less 1 is 1. Signed, since short input gives -1.
    const int frames =
        static_cast<int>(static_cast<float>(energy.size2()) / static_cast<float>(OnsetDetector::kHop)) - 1;
    return frames > 0 ? static_cast<size_t>(frames) : 0;
}

}  // namespace

const double* OnsetDetector::DecayTable::getFactors(size_t longest) {
    // Entry n is exp(-1 / n). Growing may move the storage, so a returned pointer lasts only until
    // a call that adds entries.
    while (_Factors.size() <= longest) {
        const double next = static_cast<double>(_Factors.size());
        _Factors.push_back(next >= 1.0 ? std::exp(-1.0 / next) : 0.0);
    }
    return _Factors.data();
}

void OnsetDetector::EnvelopeWindow(float window[8]) {
    for (int k = 0; k < 8; ++k) {
        window[k] = static_cast<float>(0.5 - 0.5 * std::cos((6.283185307179586 / 7.0) * k));
    }
}

OnsetDetector::OnsetDetector(const FloatMatrix& energy)
    : _NumFrames(frameCount(energy)), _Envelope(_NumFrames * kBands), _Decay(_NumFrames) {
    const size_t subbandFrames = energy.size2();
    float window[8];
    EnvelopeWindow(window);
    // Comes before the first element's address is taken, which an empty matrix does not have.
    if (_NumFrames == 0) return;
    const float* rows = &energy.data()[0];
    for (unsigned int b = 0; b < kBands; ++b) {
        const float* row = rows + static_cast<size_t>(b) * subbandFrames;
        for (size_t i = 0; i < _NumFrames; ++i) {
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k) sum += row[kHop * i + static_cast<size_t>(k)] * window[k];
            _Envelope[i * kBands + b] = std::sqrt(sum);
        }
    }
}

void OnsetDetector::Detect(size_t start, size_t length, int targetGap, BandOnsets& onsets) {
    for (auto& band : onsets) band.clear();
    if (start >= _NumFrames) return;
    Run run(targetGap, start);
    run.Feed(*this, start, std::min(length, _NumFrames - start), _Decay, onsets);
}

void OnsetDetector::Run::Feed(const OnsetDetector& detector, size_t from, size_t count, DecayTable& decayTable,
                              BandOnsets& onsets) {
    if (count == 0) return;
    // Frame i of the run reads frames i - 6 to i; y[j] is frame `from` + j of the detector.
    const float* y = &detector._Envelope[from * kBands];
    // The time constant grows by at most one a frame, so these factors cover the frames fed.
    const double* decay = decayTable.getFactors(_LongestTau + count);

    // The time constant starts at 1 frame and moves by whole frames, never below 1.
    if (_Fed == 0) {
        for (unsigned int b = 0; b < kBands; ++b) {
            _Threshold[b] = y[b];
            _Tau[b] = 1;
            _Memory[b] = 0.0;
            _WasAbove[b] = false;
            _FramesSince[b] = 0;
        }
    }

    for (size_t j = 0; j < count; ++j) {
        const size_t i = _Fed + j;
        const float* frame = y + static_cast<std::ptrdiff_t>(j * kBands);
        for (unsigned int b = 0; b < kBands; ++b) {
            double x = 0.0;
            if (i >= kLookBack) {
                for (size_t k = 0; k < 3; ++k) {
                    // Pairs frame i with i - 6, i - 1 with i - 5 and i - 2 with i - 4: a weighted
                    // slope around i - 3, 0 for a flat envelope. A continued run therefore needs
                    // six frames before `from` in the detector.
                    const float d = frame[b - static_cast<std::ptrdiff_t>(k * kBands)] -
                                    frame[b - static_cast<std::ptrdiff_t>((kLookBack - k) * kBands)];
                    x = kFilter[k] * static_cast<double>(d) + x;
                }
            }
            x = _Memory[b] * kLeak + x;
            _Memory[b] = x;

            const bool above = x > _Threshold[b];
            // x = 2 sets the threshold to 2.2, so a next x of 2.1 is not above it and ends the
            // peak.
            if (above) _Threshold[b] = x * kOvershoot;
            else _Threshold[b] = _Threshold[b] * decay[_Tau[b]];

            if (!above && _WasAbove[b]) {
                std::vector<unsigned int>& band = onsets[b];
                const long long frameNumber = static_cast<long long>(_NextFrame + j);
                // A newer onset replaces one closer than the dead time: were that 128, 600 would
                // displace 500 but 628 would not. `onsets` must therefore keep its contents
                // between the calls of one run.
                if (!band.empty() && static_cast<long long>(band.back()) > frameNumber - kDeadTime) band.pop_back();
                band.push_back(static_cast<unsigned int>(frameNumber));
                _FramesSince[b] = 0;
            }
            ++_FramesSince[b];

            // Too long without an onset shortens the time constant, so the threshold falls faster;
            // otherwise it lengthens and the threshold holds longer.
            if (_FramesSince[b] > _TargetGap) {
                if (_Tau[b] > 1) --_Tau[b];
            } else {
                ++_Tau[b];
            }
            _WasAbove[b] = above;
            _LongestTau = std::max(_LongestTau, _Tau[b]);
        }
    }
    _Fed += count;
    _NextFrame += count;
}

}  // namespace kestrel
