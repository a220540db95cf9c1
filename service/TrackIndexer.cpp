#include "service/TrackIndexer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "codegen/CodeGenerator.h"
#include "codegen/Fingerprint.h"
#include "codegen/OnsetDetector.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/WhitenedAnalysis.h"
#include "codegen/EnergyStream.h"
#include "codegen/EnergyStretches.h"

namespace kestrel {
namespace {

constexpr unsigned int kBands = SubbandAnalysis::kBands;
constexpr double kDetectionFramesPerSecond = 11025.0 / 32.0;
constexpr uint32_t kWholeSong = UINT32_MAX;
// The detector needs a few seconds before a window gives anything a query could use.
constexpr double kShortestWindowSeconds = 3.0;
constexpr size_t kFewestFreshSamples = 3 * 11025;
// What one read asks for.
constexpr size_t kReadSamples = 16384;
// Found codes and onsets gathered before their repeats are folded away.
constexpr size_t kFoldAt = size_t{1} << 20;

struct WindowOnset {
    uint32_t key;  // time << 3 | band
    uint32_t window;
    bool operator<(const WindowOnset& other) const {
        return key != other.key ? key < other.key : window < other.window;
    }
};

// What the windows that found one onset add up to: the first and last restart window,
// and how many whole-song runs (up to two) found it.
struct OnsetFinders {
    uint32_t key;
    uint32_t firstWindow;
    uint32_t lastWindow;
    bool anyWindow;
    uint8_t wholeSongRuns;
};

bool entryBefore(const IndexEntry& x, const IndexEntry& y) {
    return x.time != y.time ? x.time < y.time : x.code < y.code;
}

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

void addOnsets(const Fingerprint& timing, const OnsetDetector::BandOnsets& onsets, uint32_t window,
               std::vector<WindowOnset>& seen) {
    for (unsigned int b = 0; b < kBands; ++b)
        for (unsigned int frame : onsets[b]) seen.push_back({timing.quantizeFrameTime(frame) << 3 | b, window});
}

void shiftOnsets(OnsetDetector::BandOnsets& onsets, size_t by) {
    for (auto& band : onsets)
        for (unsigned int& frame : band) frame += static_cast<unsigned int>(by);
}

SampleSource& checkedRewind(SampleSource& source) {
    source.rewind();
    return source;
}

// Reads a song from memory.
class MemorySource : public SampleSource {
public:
    MemorySource(const float* samples, size_t length) : pcm(samples), count(length) {}
    size_t read(float* out, size_t room) override {
        const size_t n = std::min(room, count - at);
        std::copy(pcm + at, pcm + at + n, out);
        at += n;
        return n;
    }
    void rewind() override { at = 0; }

private:
    const float* pcm;
    size_t count;
    size_t at = 0;
};

// The codes and onsets found so far, their repeats folded away from time to time.
class Findings {
public:
    std::vector<IndexEntry> entries;  // new, with repeats
    std::vector<WindowOnset> seen;    // new, with repeats

    void foldIfLarge() {
        if (entries.size() >= kFoldAt) foldEntries();
        if (seen.size() >= kFoldAt) foldOnsets();
    }

    TrackIndex finish(double windowSpacingSeconds) {
        foldEntries();
        foldOnsets();
        TrackIndex result;
        result.windowSpacingSeconds = windowSpacingSeconds;
        result.entries = std::move(distinctEntries);
        result.onsets.reserve(finders.size());
        for (const OnsetFinders& found : finders) {
            OnsetMark mark;
            mark.time = found.key >> 3;
            mark.band = static_cast<uint8_t>(found.key & 7);
            // The windows that find an onset follow each other; a gap would only blur it.
            // A second whole-song run (a noise pass's) counts as a window numbered past
            // every other, as catalogs stored with such passes have it.
            mark.inWholeSong = found.wholeSongRuns > 0;
            if (found.anyWindow || found.wholeSongRuns > 1) {
                mark.firstWindow = found.anyWindow ? found.firstWindow : kWholeSong;
                mark.windowCount = (found.wholeSongRuns > 1 ? kWholeSong : found.lastWindow) - mark.firstWindow + 1;
            }
            result.onsets.push_back(mark);
        }
        return result;
    }

private:
    void foldEntries() {
        std::sort(entries.begin(), entries.end(), entryBefore);
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        std::vector<IndexEntry> merged;
        merged.reserve(distinctEntries.size() + entries.size());
        std::set_union(distinctEntries.begin(), distinctEntries.end(), entries.begin(), entries.end(),
                       std::back_inserter(merged), entryBefore);
        distinctEntries = std::move(merged);
        entries.clear();
    }

    void foldOnsets() {
        std::sort(seen.begin(), seen.end());
        std::vector<OnsetFinders> fresh;
        for (const WindowOnset& onset : seen) {
            if (fresh.empty() || fresh.back().key != onset.key) fresh.push_back({onset.key, 0, 0, false, 0});
            add(fresh.back(), onset.window);
        }
        seen.clear();
        std::vector<OnsetFinders> merged;
        merged.reserve(finders.size() + fresh.size());
        auto old = finders.begin();
        for (const OnsetFinders& found : fresh) {
            while (old != finders.end() && old->key < found.key) merged.push_back(*old++);
            if (old != finders.end() && old->key == found.key) {
                OnsetFinders both = *old++;
                both.wholeSongRuns = static_cast<uint8_t>(std::min(2, both.wholeSongRuns + found.wholeSongRuns));
                if (found.anyWindow) {
                    add(both, found.firstWindow);
                    add(both, found.lastWindow);
                }
                merged.push_back(both);
            } else {
                merged.push_back(found);
            }
        }
        merged.insert(merged.end(), old, finders.end());
        finders = std::move(merged);
    }

    static void add(OnsetFinders& found, uint32_t window) {
        if (window == kWholeSong) {
            found.wholeSongRuns = static_cast<uint8_t>(std::min(2, found.wholeSongRuns + 1));
        } else if (!found.anyWindow) {
            found.anyWindow = true;
            found.firstWindow = found.lastWindow = window;
        } else {
            found.firstWindow = std::min(found.firstWindow, window);
            found.lastWindow = std::max(found.lastWindow, window);
        }
    }

    std::vector<IndexEntry> distinctEntries;  // sorted, unique
    std::vector<OnsetFinders> finders;        // sorted by key
};

// The passes over the song's envelopes, one stretch at a time: the detector run over the
// whole song and the restart windows, for the song as it is and as through each noise
// floor. A stretch's detector is built on its own energies and holds the envelopes of
// its frames, of the windows that start in it and of the frames the whole-song run looks
// back on; envelopes and runs are computed exactly as over the whole song.
class DetectionPasses {
public:
    DetectionPasses(const TrackIndexer::Settings& chosen, const std::vector<float>& bandFloors, Findings& found)
        : settings(chosen),
          findings(found),
          windowFrames(static_cast<size_t>(chosen.windowSeconds * kDetectionFramesPerSecond)),
          shortest(static_cast<size_t>(kShortestWindowSeconds * kDetectionFramesPerSecond)),
          stretches(std::max(windowFrames, shortest)),
          decay(0) {
        passes.push_back({0.0f, {}, true, OnsetDetector::Run(Fingerprint::kTargetGap, 0), {}, 0, false});
        for (size_t f = 0; f < chosen.noiseFloors.size(); ++f) {
            Pass pass{chosen.noiseFloors[f], {}, chosen.noiseOnsets, OnsetDetector::Run(Fingerprint::kTargetGap, 0),
                      {}, 0, false};
            for (unsigned int b = 0; b < kBands; ++b) pass.bandFloor[b] = bandFloors[f * kBands + b];
            passes.push_back(pass);
        }
    }

    // Works through every stretch whose frames are all made; at the end (`ended`), through
    // the rest too.
    void advance(EnergyStream& energy, bool ended) {
        EnergyStretches::Stretch stretch;
        while (stretches.next(energy, ended, stretch)) {
            for (Pass& pass : passes) detect(pass, stretch);
            findings.foldIfLarge();
        }
    }

    // The whole-song runs' codes and onsets, once every stretch is done.
    void finish() {
        for (Pass& pass : passes) {
            addCodes(timing, pass.wholeSong, scratch, findings.entries);
            if (pass.keepOnsets) addOnsets(timing, pass.wholeSong, kWholeSong, findings.seen);
        }
    }

private:
    struct Pass {
        float floor;
        std::array<float, kBands> bandFloor;
        bool keepOnsets;
        OnsetDetector::Run run;
        OnsetDetector::BandOnsets wholeSong;
        uint32_t nextWindow;
        bool windowsDone;
    };

    // The detector of one stretch as through the pass's noise floor: its energy added to
    // every frame of each band first, so that weak onsets sink below it.
    static OnsetDetector detectorFor(const Pass& pass, const FloatMatrix& energy) {
        if (pass.floor <= 0.0f) return OnsetDetector(energy);
        FloatMatrix floored = energy;
        const size_t columns = floored.size2();
        float* rows = &floored.data()[0];
        for (unsigned int b = 0; b < kBands; ++b) {
            float* row = rows + static_cast<size_t>(b) * columns;
            const float floor = pass.bandFloor[b];
            if (floor > 0.0f)
                for (size_t t = 0; t < columns; ++t) row[t] += floor;
        }
        return OnsetDetector(floored);
    }

    void detect(Pass& pass, const EnergyStretches::Stretch& stretch) {
        OnsetDetector detector = detectorFor(pass, stretch.energy);
        EnergyStretches::feedOwnFrames(stretch, detector, pass.run, decay, pass.wholeSong);
        OnsetDetector::BandOnsets onsets;
        while (!pass.windowsDone) {
            const size_t start =
                static_cast<size_t>(std::lround(pass.nextWindow * settings.restartSpacingSeconds * kDetectionFramesPerSecond));
            if (start >= stretch.runFrom + EnergyStretches::kFrames) break;  // the next stretch's
            if (start + shortest > stretch.songFrames) {
                pass.windowsDone = true;
                break;
            }
            detector.Detect(start - stretch.first, windowFrames, Fingerprint::kTargetGap, onsets);
            shiftOnsets(onsets, stretch.first);
            addCodes(timing, onsets, scratch, findings.entries);
            if (pass.keepOnsets) addOnsets(timing, onsets, pass.nextWindow, findings.seen);
            ++pass.nextWindow;
        }
    }

    const TrackIndexer::Settings& settings;
    Findings& findings;
    const Fingerprint timing{nullptr, 0};
    const size_t windowFrames;
    const size_t shortest;
    EnergyStretches stretches;  // reaching as far as a window started in a stretch may need
    std::vector<Pass> passes;
    OnsetDetector::DecayTable decay;
    std::vector<FPCode> scratch;
};

// A client whitens from the start of its excerpt, and its whitening takes seconds to
// settle: windows whitened afresh give the codes of those first seconds. They need the
// song's samples themselves, which are kept from the next such window on.
class FreshWindows {
public:
    FreshWindows(const TrackIndexer::Settings& chosen, Findings& found)
        : settings(chosen),
          findings(found),
          windowSamples(static_cast<size_t>(chosen.windowSeconds * 11025.0)),
          step(static_cast<size_t>(chosen.rewhitenSeconds * 11025.0) / 32 * 32),
          restarts(static_cast<size_t>(chosen.rewhitenSeconds / chosen.restartSpacingSeconds + 0.5)) {}

    bool wanted() const { return settings.rewhitenSeconds > 0 && step > 0; }

    void push(const float* samples, size_t count) {
        if (!wanted()) return;
        pcm.insert(pcm.end(), samples, samples + count);
        pushed += count;
    }

    void advance(bool ended) {
        if (!wanted()) return;
        for (;; next += step) {
            if (ended) {
                if (!(next + kFewestFreshSamples < pushed)) break;
            } else if (pushed < next + std::max(windowSamples, kFewestFreshSamples + 1)) {
                break;
            }
            const size_t length = std::min(windowSamples, pushed - next);
            window(pcm.data() + (next - pcmStart), length, next);
            findings.foldIfLarge();
        }
        const size_t drop = std::min(next, pushed) - pcmStart;
        pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(drop));
        pcmStart += drop;
    }

    size_t floatsHeld() const { return pcm.capacity(); }

private:
    void window(const float* samples, size_t length, size_t start) {
        WhitenedAnalysis fresh(samples, static_cast<unsigned int>(length));
        OnsetDetector detector(fresh.analysis().getMatrix());
        OnsetDetector::BandOnsets onsets;
        const size_t frames = detector.getNumFrames();
        const size_t windowFrames = static_cast<size_t>(settings.windowSeconds * kDetectionFramesPerSecond);
        for (size_t r = 0; r < std::max<size_t>(1, restarts); ++r) {
            const size_t first =
                static_cast<size_t>(std::lround(r * settings.restartSpacingSeconds * kDetectionFramesPerSecond));
            if (first >= frames) break;
            detector.Detect(first, windowFrames, Fingerprint::kTargetGap, onsets);
            shiftOnsets(onsets, start / 32);
            addCodes(timing, onsets, scratch, findings.entries);
        }
    }

    const TrackIndexer::Settings& settings;
    Findings& findings;
    const Fingerprint timing{nullptr, 0};
    const size_t windowSamples;
    const size_t step;
    const size_t restarts;
    std::vector<float> pcm;  // from sample pcmStart on
    size_t pcmStart = 0;
    size_t pushed = 0;
    size_t next = 0;  // where the next window starts
    std::vector<FPCode> scratch;
};

// Each band's noise floors over the whole song: a pass over the song's energies, whose
// band means (summed in frame order, as the whole-song pass sums them) give them.
std::vector<float> bandFloors(SampleSource& source, const std::vector<float>& noiseFloors) {
    if (noiseFloors.empty()) return {};
    EnergyStream energy;
    std::array<double, kBands> sums{};
    std::vector<float> buffer(kReadSamples);
    auto sumReady = [&] {
        const size_t count = energy.frames() - energy.firstFrame();
        for (unsigned int b = 0; b < kBands; ++b) {
            const float* row = energy.band(b);
            for (size_t t = 0; t < count; ++t) sums[b] += row[t];
        }
        energy.dropBefore(energy.frames());
    };
    while (const size_t n = source.read(buffer.data(), buffer.size())) {
        energy.push(buffer.data(), n);
        sumReady();
    }
    energy.finish();
    sumReady();
    const double frames = static_cast<double>(energy.frames());
    std::vector<float> floors;
    for (float noiseFloor : noiseFloors)
        for (unsigned int b = 0; b < kBands; ++b) floors.push_back(noiseFloor * static_cast<float>(sums[b] / frames));
    return floors;
}

}  // namespace

void SampleSource::rewind() { throw std::logic_error("this song can be read only once"); }

TrackIndex TrackIndexer::index(const float* pcm, size_t numSamples) const {
    if (numSamples > CodeGenerator::kMaxSamples) throw std::invalid_argument("song too long to index");
    MemorySource source(pcm, numSamples);
    return index(source);
}

TrackIndex TrackIndexer::index(SampleSource& source, size_t* mostFloatsHeld) const {
    std::vector<float> floors = bandFloors(source, settings.noiseFloors);
    SampleSource& song = settings.noiseFloors.empty() ? source : checkedRewind(source);

    Findings findings;
    EnergyStream energy;
    DetectionPasses passes(settings, floors, findings);
    FreshWindows fresh(settings, findings);
    std::vector<float> buffer(kReadSamples);
    size_t most = 0;
    auto note = [&] { most = std::max(most, buffer.size() + energy.floatsHeld() + fresh.floatsHeld()); };
    while (const size_t n = song.read(buffer.data(), buffer.size())) {
        if (energy.samples() + n > CodeGenerator::kMaxSamples) throw std::invalid_argument("song too long to index");
        energy.push(buffer.data(), n);
        fresh.push(buffer.data(), n);
        note();
        passes.advance(energy, false);
        fresh.advance(false);
    }
    energy.finish();
    note();
    passes.advance(energy, true);
    fresh.advance(true);
    passes.finish();
    if (mostFloatsHeld) *mostFloatsHeld = most;
    return findings.finish(settings.restartSpacingSeconds);
}

}  // namespace kestrel
