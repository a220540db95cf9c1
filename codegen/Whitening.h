#pragma once
// First stage: the error of an order-40 linear prediction, re-estimated every block of
// 10000 samples from an autocorrelation smoothed from block to block. A long song may be
// whitened block by block as it is read, with the same results as in one piece.

namespace kestrel {

class Whitening {
public:
    static constexpr int kBlockLength = 10000;

    Whitening(const float* samples, int numSamples);
    // For whitening block by block only.
    Whitening();
    virtual ~Whitening();
    Whitening(const Whitening&) = delete;
    Whitening& operator=(const Whitening&) = delete;

    void Compute();
    // The next block of the stream: kBlockLength samples, or for the block that reaches
    // the end (`last`: its start plus kBlockLength is at or past the end), all but the final
    // sample, as Compute() cuts it. The output stays that of Compute() for the same samples.
    void WhitenBlock(const float* block, int blockLength, bool last, float* output);
    float* getWhitenedSamples() const { return _Whitened; }
    int getNumSamples() const { return _NumSamples; }

private:
    void Init();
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
