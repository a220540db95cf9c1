#include "codegen/Whitening.h"

#include <algorithm>
#include <cmath>

#include "codegen/SimdFloat.h"

namespace kestrel {

using simd::Float4;

namespace {
constexpr float kSmoothing = 1.0f / 8.0f;
constexpr float kStartEnergy = 0.001f;  // bit pattern 3A83126F
}  // namespace

Whitening::Whitening(const float* samples, int numSamples)
    : _Samples(samples), _Whitened(nullptr), _NumSamples(numSamples), _Autocorr(nullptr),
      _History(nullptr), _Coeffs(nullptr), _Order(0) {
    Init();
}

Whitening::Whitening() : Whitening(nullptr, 0) {}

Whitening::~Whitening() {
    delete[] _Autocorr;
    delete[] _History;
    delete[] _Coeffs;
    delete[] _Whitened;
}

void Whitening::Init() {
    _Order = 40;
    _Autocorr = new float[_Order + 1]();
    _History = new float[_Order + 1]();
    _Coeffs = new float[_Order + 1]();
    _Whitened = new float[_NumSamples > 0 ? _NumSamples : 0]();
    _Autocorr[0] = kStartEnergy;
}

void Whitening::Compute() {
    for (int start = 0; start < _NumSamples; start += kBlockLength) {
        const int length = start + kBlockLength >= _NumSamples ? _NumSamples - start - 1 : kBlockLength;
        WhitenBlock(_Samples + start, length, start + kBlockLength >= _NumSamples, _Whitened + start);
    }
}

void Whitening::WhitenBlock(const float* block, int blockLength, bool last, float* output) {
    UpdateAutocorrelation(block, blockLength);
    SolveCoefficients();
    FilterBlock(block, output, blockLength);
    // Only a following block reads the history; it is laid down before that block.
    if (!last) {
        for (int m = 0; m <= _Order; ++m) _History[m] = block[blockLength - 1 - _Order + m];
    }
}

void Whitening::UpdateAutocorrelation(const float* x, int n) {
    constexpr int kLags = 41;
    constexpr int kLanes = 44;  // the 41 lags rounded up to whole vectors
    float sums[kLanes] = {};

    // Each lag's sum runs over ascending j; the lags advance side by side. Once j has
    // passed the last lane, every lane is active and a vector step updates 4 lags.
    const int scalarEnd = n < kLanes ? n : kLanes;
    for (int j = 0; j < scalarEnd; ++j) {
        for (int i = 0; i <= j && i < kLags; ++i) sums[i] += x[j] * x[j - i];
    }
    if (n > kLanes) {
        // Vector v holds the lags 4v + 3, 4v + 2, 4v + 1, 4v in its lanes 0 to 3, so that
        // x[j - i] for its four lags is one forward load from x[j - 4v - 3].
        Float4 acc[kLanes / 4];
        for (int v = 0; v < kLanes / 4; ++v) {
            acc[v] = Float4{sums[4 * v + 3], sums[4 * v + 2], sums[4 * v + 1], sums[4 * v]};
        }
        for (int j = kLanes; j < n; ++j) {
            const Float4 xj = simd::broadcast(x[j]);
            for (int v = 0; v < kLanes / 4; ++v) acc[v] += xj * simd::load(x + j - 4 * v - 3);
        }
        for (int v = 0; v < kLanes / 4; ++v) {
            for (int lane = 0; lane < 4; ++lane) sums[4 * v + 3 - lane] = acc[v][lane];
        }
    }
    for (int i = 0; i <= _Order; ++i) _Autocorr[i] = _Autocorr[i] + (sums[i] - _Autocorr[i]) * kSmoothing;
}

void Whitening::SolveCoefficients() {
    float* a = _Coeffs;
    const float* R = _Autocorr;
    float E = R[0];
    float before[41];
    for (int i = 1; i <= _Order; ++i) {
        float acc = 0.0f;
        for (int j = 1; j < i; ++j) acc += a[j] * R[i - j];
        // A negative or tiny E is carried on as it is: rounding drives it below zero on
        // tonal or band-limited blocks, and every other generator of these codes goes on
        // with it. Only where the division stops giving a number (E = 0 after long digital
        // silence, or an overflow) does the predictor stop at the order reached, since
        // otherwise every later output would be NaN.
        const float k = (R[i] - acc) / E;
        bool finite = std::isfinite(k);
        if (finite) {
            std::copy(a + 1, a + i, before + 1);
            a[i] = k;
            for (int j = 1; j <= i / 2; ++j) {
                const float t1 = a[j];
                const float t2 = a[i - j];
                a[j] = t1 - k * t2;
                a[i - j] = t2 - k * t1;
            }
            for (int j = 1; j <= i && finite; ++j) finite = std::isfinite(a[j]);
            if (!finite) std::copy(before + 1, before + i, a + 1);
        }
        if (!finite) {
            for (int j = i; j <= _Order; ++j) a[j] = 0.0f;
            break;
        }
        E = (1.0f - k * k) * E;
    }
}

void Whitening::FilterBlock(const float* x, float* y, int n) {
    const float* a = _Coeffs;
    const float* h = _History;
    const int p = _Order;

    // The first p outputs reach back into the history of the previous block.
    const int headEnd = n < p ? n : p;
    for (int i = 0; i < headEnd; ++i) {
        float e = x[i];
        for (int j = i + 1; j <= p; ++j) e = e - a[j] * h[p + i - j];
        for (int j = 1; j <= i; ++j) e = e - a[j] * x[i - j];
        y[i] = e;
    }

    // From then on each output needs only the block; 16 outputs run side by side, each
    // lane subtracting its terms in ascending lag.
    constexpr int kWidth = 16;
    int i = p;
    for (; i + kWidth <= n; i += kWidth) {
        Float4 e0 = simd::load(x + i), e1 = simd::load(x + i + 4);
        Float4 e2 = simd::load(x + i + 8), e3 = simd::load(x + i + 12);
        for (int j = 1; j <= p; ++j) {
            const Float4 aj = simd::broadcast(a[j]);
            const float* lagged = x + i - j;
            e0 = e0 - aj * simd::load(lagged);
            e1 = e1 - aj * simd::load(lagged + 4);
            e2 = e2 - aj * simd::load(lagged + 8);
            e3 = e3 - aj * simd::load(lagged + 12);
        }
        simd::store(y + i, e0);
        simd::store(y + i + 4, e1);
        simd::store(y + i + 8, e2);
        simd::store(y + i + 12, e3);
    }
    for (; i < n; ++i) {
        float e = x[i];
        for (int j = 1; j <= p; ++j) e = e - a[j] * x[i - j];
        y[i] = e;
    }
}

}  // namespace kestrel
