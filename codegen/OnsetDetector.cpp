#include "codegen/OnsetDetector.h"

#include <algorithm>
#include <cmath>

namespace kestrel {
namespace {

constexpr double kFilter[3] = {0.1883, 0.423, 0.3392};
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;

size_t frameCount(const FloatMatrix& energy) {
    const int frames =
        static_cast<int>(static_cast<float>(energy.size2()) / static_cast<float>(OnsetDetector::kHop)) - 1;
    return frames > 0 ? static_cast<size_t>(frames) : 0;
}

}  // namespace

const double* OnsetDetector::DecayTable::getFactors(size_t longest) {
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
    const size_t count = std::min(length, _NumFrames - start);
    const float* y = &_Envelope[start * kBands];
    // At frame i the time constant is at most i + 1, so factors up to `count` cover the run.
    const double* decay = _Decay.getFactors(count);

    // The time constant starts at 1 frame and moves by whole frames, never below 1.
    double threshold[kBands], memory[kBands];
    unsigned int tau[kBands];
    bool wasAbove[kBands];
    int framesSince[kBands];
    for (unsigned int b = 0; b < kBands; ++b) {
        threshold[b] = y[b];
        tau[b] = 1;
        memory[b] = 0.0;
        wasAbove[b] = false;
        framesSince[b] = 0;
    }

    for (size_t i = 0; i < count; ++i) {
        for (unsigned int b = 0; b < kBands; ++b) {
            double x = 0.0;
            if (i >= 6) {
                for (size_t k = 0; k < 3; ++k) {
                    const float d = y[(i - k) * kBands + b] - y[(i - 6 + k) * kBands + b];
                    x = kFilter[k] * static_cast<double>(d) + x;
                }
            }
            x = memory[b] * kLeak + x;
            memory[b] = x;

            const bool above = x > threshold[b];
            if (above) threshold[b] = x * kOvershoot;
            else threshold[b] = threshold[b] * decay[tau[b]];

            if (!above && wasAbove[b]) {
                std::vector<unsigned int>& band = onsets[b];
                const long long frame = static_cast<long long>(start + i);
                if (!band.empty() && static_cast<long long>(band.back()) > frame - kDeadTime) band.pop_back();
                band.push_back(static_cast<unsigned int>(frame));
                framesSince[b] = 0;
            }
            ++framesSince[b];

            if (framesSince[b] > targetGap) {
                if (tau[b] > 1) --tau[b];
            } else {
                ++tau[b];
            }
            wasAbove[b] = above;
        }
    }
}

}  // namespace kestrel
