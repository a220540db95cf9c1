/*
 * Turns samples into the energies of 8 bands. Construction builds the cosine and sine matrices;
 * Compute sizes the energy matrix and passes the whole input to ComputeFrames, which can also be
 * called directly on a caller's buffers. For each frame, 128 windowed samples are folded into 16
 * sums, these are multiplied by the two matrices, and the squares of the real and imaginary parts
 * are added. Four bands share a vector, yet each band's additions keep the scalar order, so the
 * results match plain code bit for bit.
 */
#include "codegen/SubbandAnalysis.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "codegen/SimdFloat.h"

namespace kestrel {

using simd::Float4;

// Apart from its gradual changes, the sign jumps at every multiple of 16, as from 0.000101566 at
// 15 to -0.000108242 at 16. Moving 16 samples on turns the modulation by (2i + 1) * pi, which just
// negates it; the table carries that negation, so 16 matrix columns serve all 128 samples.
const float SubbandAnalysis::AnalysisWindow[kWindowLength] = {
    0.000000477f,  0.000000954f,  0.000001431f,  0.000002384f,  0.000003815f,  0.000006199f,  0.000009060f,  0.000013828f,
    0.000019550f,  0.000027657f,  0.000037670f,  0.000049591f,  0.000062943f,  0.000076771f,  0.000090599f,  0.000101566f,
    -0.000108242f, -0.000106812f, -0.000095367f, -0.000069618f, -0.000027180f, 0.000034332f,  0.000116348f,  0.000218868f,
    0.000339031f,  0.000472546f,  0.000611782f,  0.000747204f,  0.000866413f,  0.000954151f,  0.000994205f,  0.000971317f,
    -0.000868797f, -0.000674248f, -0.000378609f, 0.000021458f,  0.000522137f,  0.001111031f,  0.001766682f,  0.002457142f,
    0.003141880f,  0.003771782f,  0.004290581f,  0.004638195f,  0.004752159f,  0.004573822f,  0.004049301f,  0.003134727f,
    -0.001800537f, -0.000033379f, 0.002161503f,  0.004756451f,  0.007703304f,  0.010933399f,  0.014358521f,  0.017876148f,
    0.021372318f,  0.024725437f,  0.027815342f,  0.030526638f,  0.032754898f,  0.034412861f,  0.035435200f,  0.035780907f,
    -0.035435200f, -0.034412861f, -0.032754898f, -0.030526638f, -0.027815342f, -0.024725437f, -0.021372318f, -0.017876148f,
    -0.014358521f, -0.010933399f, -0.007703304f, -0.004756451f, -0.002161503f, 0.000033379f,  0.001800537f,  0.003134727f,
    -0.004049301f, -0.004573822f, -0.004752159f, -0.004638195f, -0.004290581f, -0.003771782f, -0.003141880f, -0.002457142f,
    -0.001766682f, -0.001111031f, -0.000522137f, -0.000021458f, 0.000378609f,  0.000674248f,  0.000868797f,  0.000971317f,
    -0.000994205f, -0.000954151f, -0.000866413f, -0.000747204f, -0.000611782f, -0.000472546f, -0.000339031f, -0.000218868f,
    -0.000116348f, -0.000034332f, 0.000027180f,  0.000069618f,  0.000095367f,  0.000106812f,  0.000108242f,  0.000101566f,
    -0.000090599f, -0.000076771f, -0.000062943f, -0.000049591f, -0.000037670f, -0.000027657f, -0.000019550f, -0.000013828f,
    -0.000009060f, -0.000006199f, -0.000003815f, -0.000002384f, -0.000001431f, -0.000000954f, -0.000000477f, 0.000000000f,
};

// The pointer and count are read here, once, so the input must be filled beforehand, and the
// samples must stay alive until Compute has run.
SubbandAnalysis::SubbandAnalysis(AudioStreamInput* input)
    : _Samples(input->getSamples()), _NumSamples(input->getNumSamples()), _NumFrames(0) {
    Init();
}

// With no samples set, Compute would throw; ComputeFrames needs just the matrices built by Init.
SubbandAnalysis::SubbandAnalysis() : _Samples(nullptr), _NumSamples(0), _NumFrames(0) { Init(); }

SubbandAnalysis::~SubbandAnalysis() = default;

void SubbandAnalysis::Init() {
    _ModCos = FloatMatrix(kBands, kFold);
    _ModSin = FloatMatrix(kBands, kFold);
    const double piOver16 = 0.19634954084936207;
    for (unsigned int i = 0; i < kBands; ++i) {
        for (unsigned int k = 0; k < kFold; ++k) {
            // Unsigned on purpose: for k < 4 the product wraps, and the stored values are
            // those of the wrapped phase.
            const uint32_t q = (2u * i + 1u) * (k - 4u);
            // The wrap adds 2^32 steps of pi / 16, a whole number of turns, so in exact arithmetic
            // nothing would change. But piOver16 is rounded, and its error times 2^32 reaches the
            // last bits of the stored floats. A signed phase would therefore give slightly
            // different energies.
            const double phi = static_cast<double>(q) * piOver16;
            _ModCos(i, k) = static_cast<float>(std::cos(phi));
            _ModSin(i, k) = static_cast<float>(std::sin(phi));
        }
    }
}

void SubbandAnalysis::Compute() {
    // 135 samples give 1 frame, 142 still 1, 143 give 2. The last frame ends at sample 8 * frames
    // + 119, which this count keeps inside the input. The test against 127 stops the unsigned
    // subtraction from wrapping.
    _NumFrames = _NumSamples >= 127 ? (_NumSamples - 127) / kHop : 0;
    if (_NumFrames == 0) {
        throw std::invalid_argument("too few samples for one subband frame (at least 135 are needed, got " +
                                    std::to_string(_NumSamples) + ")");
    }
    _Energy = FloatMatrix(kBands, _NumFrames);
    // The stride equals the row length, so band b of frame t lands at _Energy(b, t).
    ComputeFrames(_Samples, _NumFrames, &_Energy.data()[0], _NumFrames);
}

// Reads samples[0] to samples[8 * (frames - 1) + 127] and changes no member. rowStride must be at
// least frames, or the bands would overwrite each other; a larger one lets a stretch be written
// into part of a wider matrix.
void SubbandAnalysis::ComputeFrames(const float* samples, unsigned int frames, float* energy, size_t rowStride) const {
    // The modulation matrices by column, so that one step updates 4 bands side by side.
    Float4 cosColumn[kFold][2], sinColumn[kFold][2];
    for (unsigned int k = 0; k < kFold; ++k) {
        for (int half = 0; half < 2; ++half) {
            // Half 0 holds bands 0 to 3, half 1 bands 4 to 7.
            const unsigned int i = 4u * static_cast<unsigned int>(half);
            cosColumn[k][half] = Float4{_ModCos(i, k), _ModCos(i + 1, k), _ModCos(i + 2, k), _ModCos(i + 3, k)};
            sinColumn[k][half] = Float4{_ModSin(i, k), _ModSin(i + 1, k), _ModSin(i + 2, k), _ModSin(i + 3, k)};
        }
    }
    Float4 window[kWindowLength / 4];
    for (unsigned int v = 0; v < kWindowLength / 4; ++v) window[v] = simd::load(AnalysisWindow + 4 * v);

    for (unsigned int t = 0; t < frames; ++t) {
        const float* x = samples + static_cast<size_t>(kHop) * t;
        // Window and fold: y[k] = z[k] + z[k + 16] + ... + z[k + 112], in this order.
        Float4 y[kFold / 4];
        for (unsigned int v = 0; v < kFold / 4; ++v) y[v] = simd::load(x + 4 * v) * window[v];
        for (unsigned int fold = 1; fold < kWindowLength / kFold; ++fold) {
            for (unsigned int v = 0; v < kFold / 4; ++v) {
                const unsigned int n = kFold * fold + 4 * v;
                y[v] = y[v] + simd::load(x + n) * window[n / 4];
            }
        }
        float folded[kFold];
        for (unsigned int v = 0; v < kFold / 4; ++v) simd::store(folded + 4 * v, y[v]);

        Float4 re[2] = {Float4{}, Float4{}};
        Float4 im[2] = {Float4{}, Float4{}};
        // k must ascend and each product be added singly: regrouping the sums would change their
        // rounding.
        for (unsigned int k = 0; k < kFold; ++k) {
            const Float4 yk = simd::broadcast(folded[k]);
            re[0] = re[0] + cosColumn[k][0] * yk;
            re[1] = re[1] + cosColumn[k][1] * yk;
            im[0] = im[0] - sinColumn[k][0] * yk;
            im[1] = im[1] - sinColumn[k][1] * yk;
        }
        float bandEnergy[kBands];
        simd::store(bandEnergy, re[0] * re[0] + im[0] * im[0]);
        simd::store(bandEnergy + 4, re[1] * re[1] + im[1] * im[1]);
        // The vectors hold one frame across bands while the output keeps each band contiguous, so
        // the 8 values are scattered, one to a row.
        for (unsigned int i = 0; i < kBands; ++i) energy[i * rowStride + t] = bandEnergy[i];
    }
}

}  // namespace kestrel
