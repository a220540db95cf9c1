/*
 * Turns the onsets found in a subband energy matrix into timed hash codes. Compute runs the
 * detector over the whole matrix and passes each band's onsets to HashBand, which quantizes times
 * and gaps and has hashGaps pack them. The energies must be in the analysis before Compute or
 * detectOnsets is called, since both read its matrix at that moment. HashBand keeps no state, so
 * it also serves onsets detected elsewhere.
 */
#include "codegen/Fingerprint.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "codegen/MurmurHash2.h"

namespace kestrel {

namespace {
constexpr double kFrameRate = 344.53125;                   // detection frames per second
constexpr double kQuantizeDivisor = 0.02321995422244072;   // 256 / 11025 in single precision
constexpr double kQuantizeMultiplier = 0.023219954648526078;  // 256 / 11025
constexpr double kTimeUnit = 23.0;
constexpr unsigned int kBands = SubbandAnalysis::kBands;


// The generator refuses a matrix too short for one detection frame as the matrix library
// refuses a negative size, before anything of the caller's is touched.
OnsetDetector checkedDetector(const FloatMatrix& energy) {
    // 4 to 7 subband frames pass this check yet give no detection frame, hence no onsets and no
    // codes.
    if (energy.size2() < OnsetDetector::kHop) throw boost::numeric::ublas::bad_size();
    return OnsetDetector(energy);
}
}  // namespace

// The analysis is borrowed and must outlive its use here; startOffset is in seconds and shifts
// code times, never gaps.
Fingerprint::Fingerprint(SubbandAnalysis* analysis, int startOffset)
    : _Analysis(analysis), _StartOffset(startOffset) {}

unsigned int Fingerprint::quantizeFrameTime(unsigned int frame) const {
    const double seconds = static_cast<double>(_StartOffset) + static_cast<double>(frame) / kFrameRate;
    const double units = seconds * 1000.0 / kQuantizeDivisor;
    // One frame is 125 units, so frame 345 gives 43125, about 1001.36 ms, and time 43. The int
    // holds up to about 49,864 seconds, offset included.
    const int rounded = static_cast<int>(std::rint(units));
    return static_cast<unsigned int>(static_cast<double>(rounded) * kQuantizeMultiplier / kTimeUnit);
}

unsigned int Fingerprint::quantizeFrameDelta(unsigned int delta) const {
    const double units = static_cast<double>(delta) / kFrameRate * 1000.0 / kQuantizeDivisor;
    // The divisor lies slightly below the multiplier, so whole unit counts land just above the
    // integer and floor keeps them: a gap of 8 frames gives 1000 units and 1, a gap of 7 gives 0.
    const int floored = static_cast<int>(std::floor(units));
    return static_cast<unsigned int>(static_cast<double>(floored) * kQuantizeMultiplier / kTimeUnit);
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
    OnsetDetector detector = checkedDetector(_Analysis->getMatrix());
    const size_t frames = detector.getNumFrames();
    OnsetDetector::BandOnsets found;
    detector.Detect(0, frames, targetGap, found);

    onsets = OnsetMatrix(kBands, frames);
    onsetCounts = new unsigned int[kBands];
    unsigned int* rows = frames > 0 ? &onsets.data()[0] : nullptr;
    int total = 0;
    for (unsigned int b = 0; b < kBands; ++b) {
        // Row b is filled only up to onsetCounts[b]; entries after that are not set.
        std::copy(found[b].begin(), found[b].end(), rows + static_cast<size_t>(b) * frames);
        onsetCounts[b] = static_cast<unsigned int>(found[b].size());
        total += static_cast<int>(found[b].size());
    }
    return total;
}

void Fingerprint::HashBand(const unsigned int* onsets, size_t count, unsigned int band,
                           TriplesPastTheEnd pastTheEnd, std::vector<FPCode>& codes) const {
    // Written as a sum because count - 3 would wrap for fewer than three onsets.
    for (size_t a = 0; a + 3 <= count; ++a) {
        const unsigned int* o = onsets + a;
        const size_t available = count - a < 5 ? count - a : 5;
        const unsigned int time = quantizeFrameTime(o[0]);
        for (const auto& triple : Fingerprint::kTriples) {
            const bool formed = triple[2] < available;
            // Relies on kTriples being sorted by last index. Four onsets give 3 + 1 codes when
            // skipping, 6 + 6 with zero gaps.
            if (!formed && pastTheEnd == TriplesPastTheEnd::Skipped) break;  // so are the rest
            const unsigned int gap1 = formed ? o[triple[1]] - o[triple[0]] : 0;
            const unsigned int gap2 = formed ? o[triple[2]] - o[triple[1]] : 0;
            const unsigned int q1 = quantizeFrameDelta(gap1) & 0xffffu;
            const unsigned int q2 = quantizeFrameDelta(gap2) & 0xffffu;
            codes.emplace_back(time, hashGaps(q1, q2, band));
        }
    }
}

void Fingerprint::Compute() {
    OnsetDetector detector = checkedDetector(_Analysis->getMatrix());
    OnsetDetector::BandOnsets onsets;
    detector.Detect(0, detector.getNumFrames(), kTargetGap, onsets);
    size_t total = 0;
    for (const auto& band : onsets) total += band.size();

    _FPCodes.clear();
    // An upper bound, as a band's last two onsets start no triples.
    _FPCodes.reserve(kCodesPerOnset * total);
    for (unsigned int b = 0; b < kBands; ++b)
        HashBand(onsets[b].data(), onsets[b].size(), b, TriplesPastTheEnd::ZeroGaps, _FPCodes);
}

}  // namespace kestrel
