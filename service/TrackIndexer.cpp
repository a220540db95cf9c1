#include "service/TrackIndexer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "codegen/AudioBufferInput.h"
#include "codegen/CodeGenerator.h"
#include "codegen/Fingerprint.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/Whitening.h"

namespace kestrel {
namespace {

constexpr unsigned int kBands = SubbandAnalysis::kBands;
constexpr double kDetectionFramesPerSecond = 11025.0 / 32.0;
constexpr unsigned int kSubbandFramesPerDetectionFrame = 4;
constexpr uint32_t kWholeSong = UINT32_MAX;

struct WindowOnset {
    uint32_t key;  // time << 3 | band
    uint32_t window;
    bool operator<(const WindowOnset& other) const {
        return key != other.key ? key < other.key : window < other.window;
    }
};

// Runs the generator's own onset detector on columns [first, first + count) of the energy
// matrix, exactly as a generator started at that column would, and adds the window's codes
// and onsets with times counted from the song's start.
class WindowRunner {
public:
    explicit WindowRunner(const FloatMatrix& songEnergy)
        : energy(songEnergy), silence(256, 0.0f) {
        input.LoadBuffer(silence.data(), static_cast<unsigned int>(silence.size()));
        analysis = std::make_unique<SubbandAnalysis>(&input);
        fingerprint = std::make_unique<Fingerprint>(analysis.get(), 0);
    }

    void run(size_t firstColumn, size_t columnCount, uint32_t window, std::vector<IndexEntry>& entries,
             std::vector<WindowOnset>& onsetsSeen) {
        FloatMatrix& part = analysis->getMatrix();
        part = FloatMatrix(kBands, columnCount);
        const size_t songColumns = energy.size2();
        for (unsigned int b = 0; b < kBands; ++b) {
            std::memcpy(&part.data()[0] + b * columnCount, &energy.data()[0] + b * songColumns + firstColumn,
                        columnCount * sizeof(float));
        }
        OnsetMatrix onsets;
        unsigned int* rawCounts = nullptr;
        fingerprint->detectOnsets(Fingerprint::kTargetGap, onsets, rawCounts);
        const std::unique_ptr<unsigned int[]> counts(rawCounts);
        const unsigned int startFrame = static_cast<unsigned int>(firstColumn / kSubbandFramesPerDetectionFrame);

        for (unsigned int b = 0; b < kBands; ++b) {
            const unsigned int count = counts[b];
            for (unsigned int a = 0; a < count; ++a) {
                const uint32_t time = fingerprint->quantizeFrameTime(startFrame + onsets(b, a));
                onsetsSeen.push_back({time << 3 | b, window});
            }
            if (count < 3) continue;
            // The same six triples per first onset as the generator forms; the codes of the
            // triples it cannot form are the same in every song and are not kept.
            for (unsigned int a = 0; a + 3 <= count; ++a) {
                const unsigned int available = std::min(count - a, 5u);
                unsigned int o[5] = {0, 0, 0, 0, 0};
                for (unsigned int m = 0; m < available; ++m) o[m] = onsets(b, a + m);
                const uint32_t time = fingerprint->quantizeFrameTime(startFrame + o[0]);
                static constexpr int kTriples[6][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3},
                                                       {0, 1, 4}, {0, 2, 4}, {0, 3, 4}};
                static constexpr unsigned int kNeeded[6] = {3, 4, 4, 5, 5, 5};
                for (int k = 0; k < 6; ++k) {
                    if (available < kNeeded[k]) break;
                    const unsigned int q1 = fingerprint->quantizeFrameDelta(o[kTriples[k][1]] - o[kTriples[k][0]]) & 0xffffu;
                    const unsigned int q2 = fingerprint->quantizeFrameDelta(o[kTriples[k][2]] - o[kTriples[k][1]]) & 0xffffu;
                    entries.push_back({static_cast<uint32_t>(Fingerprint::hashGaps(q1, q2, b)), time});
                }
            }
        }
    }

private:
    const FloatMatrix& energy;
    std::vector<float> silence;
    AudioBufferInput input;
    std::unique_ptr<SubbandAnalysis> analysis;
    std::unique_ptr<Fingerprint> fingerprint;
};

}  // namespace

TrackIndex TrackIndexer::index(const float* pcm, size_t numSamples) const {
    if (numSamples > CodeGenerator::kMaxSamples) throw std::invalid_argument("song too long to index");
    // Whitening and the filter bank run once over the whole song; only the onset detector,
    // whose adaptation is what makes an excerpt's codes differ, is restarted per window.
    Whitening whitening(pcm, static_cast<int>(numSamples));
    whitening.Compute();
    AudioBufferInput input;
    input.LoadBuffer(whitening.getWhitenedSamples(), static_cast<unsigned int>(numSamples));
    SubbandAnalysis analysis(&input);
    analysis.Compute();
    const FloatMatrix& energy = analysis.getMatrix();
    const size_t columns = energy.size2();

    TrackIndex result;
    result.windowSpacingSeconds = settings.restartSpacingSeconds;
    std::vector<IndexEntry> entries;
    std::vector<WindowOnset> onsets;
    WindowRunner runner(energy);
    runner.run(0, columns, kWholeSong, entries, onsets);

    const size_t windowColumns =
        static_cast<size_t>(settings.windowSeconds * kDetectionFramesPerSecond) * kSubbandFramesPerDetectionFrame;
    // A window shorter than a few seconds gives nothing a query could use.
    const size_t minimumColumns = static_cast<size_t>(3.0 * kDetectionFramesPerSecond) * kSubbandFramesPerDetectionFrame;
    for (uint32_t w = 0;; ++w) {
        const size_t startFrame =
            static_cast<size_t>(std::lround(w * settings.restartSpacingSeconds * kDetectionFramesPerSecond));
        const size_t first = startFrame * kSubbandFramesPerDetectionFrame;
        if (first + minimumColumns > columns) break;
        runner.run(first, std::min(windowColumns, columns - first), w, entries, onsets);
    }

    std::sort(entries.begin(), entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    result.entries = std::move(entries);

    std::sort(onsets.begin(), onsets.end());
    for (size_t i = 0; i < onsets.size();) {
        // Sorted by window, so the whole song's run (the highest number) comes last.
        size_t end = i;
        while (end < onsets.size() && onsets[end].key == onsets[i].key) ++end;
        OnsetMark mark;
        mark.time = onsets[i].key >> 3;
        mark.band = static_cast<uint8_t>(onsets[i].key & 7);
        size_t windowsEnd = end;
        if (onsets[end - 1].window == kWholeSong) {
            mark.inWholeSong = true;
            --windowsEnd;
        }
        if (windowsEnd > i) {
            // The windows that find an onset follow each other; a gap would only blur it.
            mark.firstWindow = onsets[i].window;
            mark.windowCount = onsets[windowsEnd - 1].window - onsets[i].window + 1;
        }
        result.onsets.push_back(mark);
        i = end;
    }
    return result;
}

}  // namespace kestrel
