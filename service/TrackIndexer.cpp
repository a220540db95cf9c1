#include "service/TrackIndexer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "codegen/CodeGenerator.h"
#include "codegen/Fingerprint.h"
#include "codegen/OnsetDetector.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/WhitenedAnalysis.h"

namespace kestrel {
namespace {

constexpr unsigned int kBands = SubbandAnalysis::kBands;
constexpr double kDetectionFramesPerSecond = 11025.0 / 32.0;
constexpr uint32_t kWholeSong = UINT32_MAX;
// The detector needs a few seconds before a window gives anything a query could use.
constexpr double kShortestWindowSeconds = 3.0;

struct WindowOnset {
    uint32_t key;  // time << 3 | band
    uint32_t window;
    bool operator<(const WindowOnset& other) const {
        return key != other.key ? key < other.key : window < other.window;
    }
};

// The generator's codes of every band; those of the triples it cannot form near a band's
// end are the same in every song and are not kept.
void addCodes(const Fingerprint& timing, const OnsetDetector::BandOnsets& onsets, std::vector<FPCode>& scratch,
              std::vector<IndexEntry>& entries) {
    for (unsigned int b = 0; b < kBands; ++b) {
        scratch.clear();
        timing.HashBand(onsets[b].data(), onsets[b].size(), b, Fingerprint::TriplesPastTheEnd::Skipped, scratch);
        for (const FPCode& code : scratch) entries.push_back({static_cast<uint32_t>(code.code), code.frame});
    }
}

// The detector over the song as through steady noise: `noiseFloor` times each band's mean
// energy is added to every frame of that band first, so that weak onsets sink below it.
OnsetDetector detectorWithFloor(const FloatMatrix& energy, float noiseFloor) {
    if (noiseFloor <= 0.0f) return OnsetDetector(energy);
    FloatMatrix floored = energy;
    const size_t subbandFrames = floored.size2();
    float* rows = subbandFrames > 0 ? &floored.data()[0] : nullptr;
    for (unsigned int b = 0; b < kBands; ++b) {
        float* row = rows + static_cast<size_t>(b) * subbandFrames;
        double mean = 0;
        for (size_t t = 0; t < subbandFrames; ++t) mean += row[t];
        const float floor = noiseFloor * static_cast<float>(mean / static_cast<double>(subbandFrames));
        if (floor > 0.0f)
            for (size_t t = 0; t < subbandFrames; ++t) row[t] += floor;
    }
    return OnsetDetector(floored);
}

void addOnsets(const Fingerprint& timing, const OnsetDetector::BandOnsets& onsets,
               uint32_t window, std::vector<WindowOnset>& seen) {
    for (unsigned int b = 0; b < kBands; ++b)
        for (unsigned int frame : onsets[b]) seen.push_back({timing.quantizeFrameTime(frame) << 3 | b, window});
}

}  // namespace

TrackIndex TrackIndexer::index(const float* pcm, size_t numSamples) const {
    if (numSamples > CodeGenerator::kMaxSamples) throw std::invalid_argument("song too long to index");
    // Whitening and the filter bank run once over the whole song; only the onset detector,
    // whose adaptation is what makes an excerpt's codes differ, is restarted per window.
    WhitenedAnalysis whitened(pcm, static_cast<unsigned int>(numSamples));
    SubbandAnalysis& analysis = whitened.analysis();
    const Fingerprint timing(&analysis, 0);
    std::vector<IndexEntry> entries;
    std::vector<WindowOnset> seen;
    std::vector<FPCode> scratch;
    std::vector<float> floors = {0.0f};
    floors.insert(floors.end(), settings.noiseFloors.begin(), settings.noiseFloors.end());
    for (float floor : floors) {
        OnsetDetector detector = detectorWithFloor(analysis.getMatrix(), floor);
        const bool keepOnsets = floor == 0.0f || settings.noiseOnsets;
        OnsetDetector::BandOnsets onsets;
        const size_t frames = detector.getNumFrames();
        detector.Detect(0, frames, Fingerprint::kTargetGap, onsets);
        addCodes(timing, onsets, scratch, entries);
        if (keepOnsets) addOnsets(timing, onsets, kWholeSong, seen);

        const size_t windowFrames = static_cast<size_t>(settings.windowSeconds * kDetectionFramesPerSecond);
        const size_t shortest = static_cast<size_t>(kShortestWindowSeconds * kDetectionFramesPerSecond);
        for (uint32_t w = 0;; ++w) {
            const size_t start =
                static_cast<size_t>(std::lround(w * settings.restartSpacingSeconds * kDetectionFramesPerSecond));
            if (start + shortest > frames) break;
            detector.Detect(start, windowFrames, Fingerprint::kTargetGap, onsets);
            addCodes(timing, onsets, scratch, entries);
            if (keepOnsets) addOnsets(timing, onsets, w, seen);
        }
    }

    if (settings.rewhitenSeconds > 0) {
        // A client whitens from the start of its excerpt, and its whitening takes seconds
        // to settle: fresh windows give the codes of those first seconds.
        const size_t windowSamples = static_cast<size_t>(settings.windowSeconds * 11025.0);
        const size_t step = static_cast<size_t>(settings.rewhitenSeconds * 11025.0) / 32 * 32;
        const size_t restarts = static_cast<size_t>(settings.rewhitenSeconds / settings.restartSpacingSeconds + 0.5);
        for (size_t start = 0; step > 0 && start + 3 * 11025 < numSamples; start += step) {
            const size_t length = std::min(windowSamples, numSamples - start);
            WhitenedAnalysis fresh(pcm + start, static_cast<unsigned int>(length));
            OnsetDetector detector(fresh.analysis().getMatrix());
            OnsetDetector::BandOnsets onsets;
            const size_t frames = detector.getNumFrames();
            const size_t windowFrames = static_cast<size_t>(settings.windowSeconds * kDetectionFramesPerSecond);
            for (size_t r = 0; r < std::max<size_t>(1, restarts); ++r) {
                const size_t first = static_cast<size_t>(std::lround(r * settings.restartSpacingSeconds * kDetectionFramesPerSecond));
                if (first >= frames) break;
                detector.Detect(first, windowFrames, Fingerprint::kTargetGap, onsets);
                for (auto& band : onsets)
                    for (unsigned int& frame : band) frame += static_cast<unsigned int>(start / 32);
                addCodes(timing, onsets, scratch, entries);
            }
        }
    }

    TrackIndex result;
    result.windowSpacingSeconds = settings.restartSpacingSeconds;
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    result.entries = std::move(entries);

    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size();) {
        size_t end = i;
        while (end < seen.size() && seen[end].key == seen[i].key) ++end;
        OnsetMark mark;
        mark.time = seen[i].key >> 3;
        mark.band = static_cast<uint8_t>(seen[i].key & 7);
        // Sorted by window, so the whole song's run (the highest number) comes last.
        size_t windowsEnd = end;
        if (seen[end - 1].window == kWholeSong) {
            mark.inWholeSong = true;
            --windowsEnd;
        }
        if (windowsEnd > i) {
            // The windows that find an onset follow each other; a gap would only blur it.
            mark.firstWindow = seen[i].window;
            mark.windowCount = seen[windowsEnd - 1].window - seen[i].window + 1;
        }
        result.onsets.push_back(mark);
        i = end;
    }
    return result;
}

}  // namespace kestrel
