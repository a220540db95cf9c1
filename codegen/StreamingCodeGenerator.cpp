/*
 * Each push hands its samples to the energy stream and at once runs the detector over whatever
 * stretches have become ready. finish flushes the stream, drains what is left, and only then
 * hashes the onsets band by band into codes. The code string and the count are set there, so both
 * getters depend on finish.
 */
#include "codegen/StreamingCodeGenerator.h"

#include <stdexcept>
#include <vector>

#include "codegen/CodeGenerator.h"

namespace kestrel {

StreamingCodeGenerator::StreamingCodeGenerator(int startOffset)
    : _Timing(nullptr, startOffset), _Stretches(0), _Run(Fingerprint::kTargetGap, 0), _Decay(0) {}

void StreamingCodeGenerator::push(const float* pcm, size_t count) {
    // Checked before the stream sees the piece, so a refused push leaves the state unchanged.
    if (_Energy.samples() + count > CodeGenerator::kMaxSamples) throw std::runtime_error("File was too big\n");
    _Energy.push(pcm, count);
    detectReady(false);
}

void StreamingCodeGenerator::finish() {
    _Energy.finish();
    // As the generator refuses a matrix too short for one detection frame.
    if (_Energy.frames() < OnsetDetector::kHop) throw boost::numeric::ublas::bad_size();
    detectReady(true);
    size_t total = 0;
    for (const auto& band : _Onsets) total += band.size();
    std::vector<FPCode> codes;
    codes.reserve(Fingerprint::kCodesPerOnset * total);
    for (unsigned int b = 0; b < OnsetDetector::kBands; ++b)
        _Timing.HashBand(_Onsets[b].data(), _Onsets[b].size(), b, Fingerprint::TriplesPastTheEnd::ZeroGaps, codes);
    _CodeString = CodeGenerator::EncodeCodes(codes);
    _NumCodes = static_cast<int>(codes.size());
}

void StreamingCodeGenerator::detectReady(bool ended) {
    EnergyStretches::Stretch stretch;
    while (_Stretches.next(_Energy, ended, stretch)) {
        // A detector lasts for one stretch; what must outlive it sits in _Run, _Decay and _Onsets.
        const OnsetDetector detector(stretch.energy);
        EnergyStretches::feedOwnFrames(stretch, detector, _Run, _Decay, _Onsets);
    }
}

}  // namespace kestrel
