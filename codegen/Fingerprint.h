#pragma once
// Onsets per band (OnsetDetector) and landmark hashing of onset gap pairs into 20-bit codes.
#include "codegen/Matrix.h"
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codegen/OnsetDetector.h"
#include "codegen/SubbandAnalysis.h"

namespace kestrel {

struct FPCode {
    FPCode() : frame(0), code(0) {}
    FPCode(unsigned int f, int c) : frame(f), code(c) {}
    unsigned int frame;  // time of the first onset in units of about 23 ms
    int code;            // 20-bit hash
};

class Fingerprint {
public:
    static constexpr int kTargetGap = 345;
    static constexpr unsigned int kCodesPerOnset = 6;
    // The six triples per first onset: the first onset, then two of the next four.
    static constexpr unsigned int kTriples[kCodesPerOnset][3] = {
        {0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {0, 1, 4}, {0, 2, 4}, {0, 3, 4}};
    static constexpr uint32_t kHashSeed = 0x9EA5FA36;
    static constexpr int kCodeMask = 0x000FFFFF;

    Fingerprint(SubbandAnalysis* analysis, int startOffset);

    void Compute();
    std::vector<FPCode>& getCodes() { return _FPCodes; }

    unsigned int quantizeFrameTime(unsigned int frame) const;
    unsigned int quantizeFrameDelta(unsigned int delta) const;
    // Fills `onsets` (8 rows, one per band) and hands a new array of 8 counts to
    // `onsetCounts`, which the caller releases with delete[]. Returns the total.
    int detectOnsets(int targetGap, OnsetMatrix& onsets,
                     unsigned int*& onsetCounts);
    // The code of a gap pair in one band, as stored in every FPCode.
    static int hashGaps(unsigned int q1, unsigned int q2, unsigned int band);

    // What becomes of a triple that needs an onset past the band's last one: the
    // generator gives it the gap pair (0, 0); a catalog leaves it out, as that code is
    // the same in every song.
    enum class TriplesPastTheEnd { ZeroGaps, Skipped };
    // Appends the codes of one band's onsets (`count` detection frames, ascending) in the
    // generator's order: for each onset with at least two after it, the six triples of it
    // and two of the next four, each at the quantized time of that onset.
    void HashBand(const unsigned int* onsets, size_t count, unsigned int band, TriplesPastTheEnd pastTheEnd,
                  std::vector<FPCode>& codes) const;

private:
    SubbandAnalysis* _Analysis;
    int _StartOffset;
    std::vector<FPCode> _FPCodes;
};

}  // namespace kestrel
