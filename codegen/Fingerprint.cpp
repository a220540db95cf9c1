#include "codegen/Fingerprint.h"

#include <cmath>
#include <memory>
#include <vector>

#include "codegen/MurmurHash2.h"

namespace kestrel {

namespace {
constexpr double kFrameRate = 344.53125;                   // detection frames per second
constexpr double kQuantizeDivisor = 0.02321995422244072;   // 256 / 11025 in single precision
constexpr double kQuantizeMultiplier = 0.023219954648526078;  // 256 / 11025
constexpr double kTimeUnit = 23.0;
constexpr unsigned int kBands = SubbandAnalysis::kBands;
constexpr double kFilter[3] = {0.1883, 0.423, 0.3392};
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;

// The threshold's decay factor depends only on the time constant, which only ever takes
// whole values; each is computed once, when a band first reaches it.
class DecayTable {
public:
    explicit DecayTable(size_t capacity) { _Factors.reserve(capacity + 2); }
    double factor(double tau) {
        const size_t index = static_cast<size_t>(tau);
        if (static_cast<double>(index) != tau) return std::exp(-1.0 / tau);
        while (_Factors.size() <= index) {
            const double next = static_cast<double>(_Factors.size());
            _Factors.push_back(next >= 1.0 ? std::exp(-1.0 / next) : 0.0);
        }
        return _Factors[index];
    }

private:
    std::vector<double> _Factors;
};
}  // namespace

Fingerprint::Fingerprint(SubbandAnalysis* analysis, int startOffset)
    : _Analysis(analysis), _StartOffset(startOffset) {}

unsigned int Fingerprint::quantizeFrameTime(unsigned int frame) const {
    const double seconds = static_cast<double>(_StartOffset) + static_cast<double>(frame) / kFrameRate;
    const double units = seconds * 1000.0 / kQuantizeDivisor;
    const int rounded = static_cast<int>(std::rint(units));
    return static_cast<unsigned int>(static_cast<double>(rounded) * kQuantizeMultiplier / kTimeUnit);
}

unsigned int Fingerprint::quantizeFrameDelta(unsigned int delta) const {
    const double units = static_cast<double>(delta) / kFrameRate * 1000.0 / kQuantizeDivisor;
    const int floored = static_cast<int>(std::floor(units));
    return static_cast<unsigned int>(static_cast<double>(floored) * kQuantizeMultiplier / kTimeUnit);
}

void Fingerprint::EnvelopeWindow(float window[8]) {
    for (int k = 0; k < 8; ++k) {
        window[k] = static_cast<float>(0.5 - 0.5 * std::cos((6.283185307179586 / 7.0) * k));
    }
}

int Fingerprint::hashGaps(unsigned int q1, unsigned int q2, unsigned int band) {
    const unsigned char key[5] = {
        static_cast<unsigned char>(q1 & 0xff), static_cast<unsigned char>((q1 >> 8) & 0xff),
        static_cast<unsigned char>(q2 & 0xff), static_cast<unsigned char>((q2 >> 8) & 0xff),
        static_cast<unsigned char>(band)};
    return static_cast<int>(MurmurHash2(key, 5, kHashSeed) & static_cast<uint32_t>(kCodeMask));
}

int Fingerprint::detectOnsets(int targetGap, OnsetMatrix& onsets,
                              unsigned int*& onsetCounts) {
    const FloatMatrix& energy = _Analysis->getMatrix();
    const unsigned int subbandFrames = static_cast<unsigned int>(energy.size2());
    const int numFrames = static_cast<int>(static_cast<float>(subbandFrames) / 4.0f) - 1;
    // The envelope matrix refuses a negative size exactly as the matrix library does,
    // before anything of the caller's is touched.
    if (numFrames < 0) throw boost::numeric::ublas::bad_size();
    const size_t frames = static_cast<size_t>(numFrames);

    float window[8];
    EnvelopeWindow(window);

    // Envelope Y, frame-major so that one detection frame's 8 bands sit together.
    std::vector<float> envelope(frames * kBands);
    const float* rows = &energy.data()[0];
    for (unsigned int b = 0; b < kBands; ++b) {
        const float* row = rows + static_cast<size_t>(b) * subbandFrames;
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k) sum += row[4 * i + static_cast<size_t>(k)] * window[k];
            envelope[i * kBands + b] = std::sqrt(sum);
        }
    }

    onsets = OnsetMatrix(kBands, frames);
    onsetCounts = new unsigned int[kBands];
    unsigned int* counts = onsetCounts;
    unsigned int* onsetData = frames > 0 ? &onsets.data()[0] : nullptr;

    double threshold[kBands], tau[kBands], memory[kBands];
    bool wasAbove[kBands];
    int framesSince[kBands];
    for (unsigned int b = 0; b < kBands; ++b) {
        threshold[b] = frames > 0 ? envelope[b] : 0.0;
        tau[b] = 1.0;
        memory[b] = 0.0;
        wasAbove[b] = false;
        framesSince[b] = 0;
        counts[b] = 0;
    }
    int total = 0;
    DecayTable decay(frames);

    for (int i = 0; i < numFrames; ++i) {
        for (unsigned int b = 0; b < kBands; ++b) {
            double x = 0.0;
            if (i >= 6) {
                for (int k = 0; k < 3; ++k) {
                    const float d = envelope[static_cast<size_t>(i - k) * kBands + b] -
                                    envelope[static_cast<size_t>(i - 6 + k) * kBands + b];
                    x = kFilter[k] * static_cast<double>(d) + x;
                }
            }
            x = memory[b] * kLeak + x;
            memory[b] = x;

            const bool above = x > threshold[b];
            if (above) threshold[b] = x * kOvershoot;
            else threshold[b] = threshold[b] * decay.factor(tau[b]);

            if (!above && wasAbove[b]) {
                unsigned int* row = onsetData + static_cast<size_t>(b) * frames;
                if (counts[b] > 0 && static_cast<int>(row[counts[b] - 1]) > i - kDeadTime) {
                    --counts[b];
                    --total;
                }
                row[counts[b]] = static_cast<unsigned int>(i);
                ++counts[b];
                ++total;
                framesSince[b] = 0;
            }
            ++framesSince[b];

            if (framesSince[b] > targetGap) {
                tau[b] = tau[b] - 1.0;
                if (tau[b] < 1.0) tau[b] = 1.0;
            } else {
                tau[b] = tau[b] + 1.0;
            }
            wasAbove[b] = above;
        }
    }
    return total;
}

void Fingerprint::Compute() {
    OnsetMatrix onsets;
    unsigned int* rawCounts = nullptr;
    const int total = detectOnsets(kTargetGap, onsets, rawCounts);
    const std::unique_ptr<unsigned int[]> counts(rawCounts);

    _FPCodes.resize(kCodesPerOnset * static_cast<size_t>(total));
    size_t n = 0;
    for (unsigned int b = 0; b < kBands; ++b) {
        const unsigned int count = counts[b];
        if (count < 3) continue;
        for (unsigned int a = 0; a + 3 <= count; ++a) {
            unsigned int o[5] = {0, 0, 0, 0, 0};
            const unsigned int available = count - a < 5 ? count - a : 5;
            for (unsigned int m = 0; m < available; ++m) o[m] = onsets(b, a + m);
            const unsigned int time = quantizeFrameTime(o[0]);

            // The six triples (first onset, then two of the next four); a triple that
            // needs an onset past the band's last one keeps the gap pair (0, 0).
            unsigned int gaps[6][2] = {};
            gaps[0][0] = o[1] - o[0];
            gaps[0][1] = o[2] - o[1];
            if (available >= 4) {
                gaps[1][0] = o[1] - o[0];
                gaps[1][1] = o[3] - o[1];
                gaps[2][0] = o[2] - o[0];
                gaps[2][1] = o[3] - o[2];
            }
            if (available >= 5) {
                gaps[3][0] = o[1] - o[0];
                gaps[3][1] = o[4] - o[1];
                gaps[4][0] = o[2] - o[0];
                gaps[4][1] = o[4] - o[2];
                gaps[5][0] = o[3] - o[0];
                gaps[5][1] = o[4] - o[3];
            }
            for (int k = 0; k < 6; ++k) {
                const unsigned int q1 = quantizeFrameDelta(gaps[k][0]) & 0xffffu;
                const unsigned int q2 = quantizeFrameDelta(gaps[k][1]) & 0xffffu;
                _FPCodes[n++] = FPCode(time, hashGaps(q1, q2, b));
            }
        }
    }
    _FPCodes.resize(n);
}

}  // namespace kestrel
