#pragma once
// First stage: the error of an order-40 linear prediction, re-estimated every block of
// 10000 samples from an autocorrelation smoothed from block to block.

namespace kestrel {

class Whitening {
public:
    static constexpr int kBlockLength = 10000;

    Whitening(const float* samples, int numSamples);
    virtual ~Whitening();
    Whitening(const Whitening&) = delete;
    Whitening& operator=(const Whitening&) = delete;

    void Compute();
    float* getWhitenedSamples() const { return _Whitened; }
    int getNumSamples() const { return _NumSamples; }

private:
    void Init();
    void ComputeBlock(int start, int blockLength);
    void UpdateAutocorrelation(const float* block, int blockLength);
    void SolveCoefficients();
    void FilterBlock(const float* block, float* output, int blockLength);

    const float* _Samples;
    float* _Whitened;
    int _NumSamples;
    float* _Autocorr;
    float* _History;
    float* _Coeffs;
    int _Order;
};

}  // namespace kestrel
