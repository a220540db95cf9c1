#pragma once
// Second stage: the energy of 8 equal-width bands, one frame every 8 samples, from a
// complex-modulated filter bank over a 128-sample window. Each frame reads only its own
// window, so a long song may be analysed a stretch at a time as it is read.
#include <cstddef>

#include "codegen/Matrix.h"

#include "codegen/AudioStreamInput.h"

namespace kestrel {

class SubbandAnalysis {
public:
    static constexpr unsigned int kBands = 8;
    static constexpr unsigned int kWindowLength = 128;
    static constexpr unsigned int kFold = 16;
    static constexpr unsigned int kHop = 8;
    static const float AnalysisWindow[kWindowLength];

    explicit SubbandAnalysis(AudioStreamInput* input);
    // For ComputeFrames only.
    SubbandAnalysis();
    virtual ~SubbandAnalysis();

    void Compute();
    // The energies of `frames` consecutive frames, the first over samples[0] to [127]: band
    // b of frame t goes to energy[b * rowStride + t]. The same values as Compute() gives.
    void ComputeFrames(const float* samples, unsigned int frames, float* energy, size_t rowStride) const;
    FloatMatrix& getMatrix() { return _Energy; }
    unsigned int getNumFrames() const { return _NumFrames; }
    const FloatMatrix& getModCos() const { return _ModCos; }
    const FloatMatrix& getModSin() const { return _ModSin; }

private:
    void Init();

    const float* _Samples;
    unsigned int _NumSamples;
    unsigned int _NumFrames;
    FloatMatrix _ModSin;
    FloatMatrix _ModCos;
    FloatMatrix _Energy;
};

}  // namespace kestrel
