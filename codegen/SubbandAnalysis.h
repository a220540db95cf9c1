#pragma once
// Second stage: the energy of 8 equal-width bands, one frame every 8 samples, from a
// complex-modulated filter bank over a 128-sample window.
#include <boost/numeric/ublas/matrix.hpp>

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
    virtual ~SubbandAnalysis();

    void Compute();
    boost::numeric::ublas::matrix<float>& getMatrix() { return _Energy; }
    unsigned int getNumFrames() const { return _NumFrames; }
    const boost::numeric::ublas::matrix<float>& getModCos() const { return _ModCos; }
    const boost::numeric::ublas::matrix<float>& getModSin() const { return _ModSin; }

private:
    void Init();

    const float* _Samples;
    unsigned int _NumSamples;
    unsigned int _NumFrames;
    boost::numeric::ublas::matrix<float> _ModSin;
    boost::numeric::ublas::matrix<float> _ModCos;
    boost::numeric::ublas::matrix<float> _Energy;
};

}  // namespace kestrel
