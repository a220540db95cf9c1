#include "service/Matcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "platform/Log.h"
#include "service/QueryAnalysis.h"

namespace kestrel {
namespace {

constexpr uint32_t kCodeSpace = 1u << 20;
constexpr double kSecondsPerUnit = 0.023;
constexpr int kShiftLimit = 120;  // chance is measured at offsets up to this far off (units)
constexpr int kShiftGuard = 4;    // ... but not this close to the offset itself
constexpr size_t kDirectLookupPostings = 1u << 20;  // from this size a segment gets a code table

// Codes whose gaps stand in a plain ratio (1:1, 1:2, 2:1, 1:3, 3:1, within a unit): any
// song with a steady beat of that tempo has them, so they say little about which song.
// About 3 % of all codes are marked, a few of them only by sharing a hash.
constexpr int kMetronomicReach = 100;  // beat gaps up to 2.3 s

std::vector<bool> markMetronomicCodes() {
    static constexpr int kRatios[5][2] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}};
    std::vector<bool> marked(kCodeSpace, false);
    for (unsigned int band = 0; band < 8; ++band)
        for (int beat = 1; beat <= kMetronomicReach; ++beat)
            for (const auto& ratio : kRatios)
                for (int d1 = -1; d1 <= 1; ++d1)
                    for (int d2 = -1; d2 <= 1; ++d2) {
                        const int q1 = beat * ratio[0] + d1, q2 = beat * ratio[1] + d2;
                        if (q1 <= 0 || q2 <= 0) continue;
                        const int code = Fingerprint::hashGaps(static_cast<unsigned>(q1), static_cast<unsigned>(q2), band);
                        marked[static_cast<uint32_t>(code) & (kCodeSpace - 1)] = true;
                    }
    return marked;
}

const std::vector<bool>& metronomicCodes() {
    static const std::vector<bool> table = markMetronomicCodes();
    return table;
}

struct Posting {
    uint32_t slot;
    uint32_t time;
};

struct TrackSlot {
    int64_t id = 0;
    std::string artist;
    std::string title;
    double windowSpacingSeconds = 1.0;
    std::vector<OnsetMark> onsets;  // by time
};

// An immutable part of the inverted index; small ones are found by binary search, large
// ones through a table of where each code's postings begin.
struct Segment {
    std::vector<uint32_t> codes;      // parallel to postings (small segments)
    std::vector<uint32_t> starts;     // kCodeSpace + 1 entries (large segments)
    std::vector<Posting> postings;    // by code

    size_t count(uint32_t code) const {
        if (!starts.empty()) return starts[code + 1] - starts[code];
        const auto range = std::equal_range(codes.begin(), codes.end(), code);
        return static_cast<size_t>(range.second - range.first);
    }

    template <class Visit>
    void forCode(uint32_t code, Visit&& visit) const {
        size_t begin, end;
        if (!starts.empty()) {
            begin = starts[code];
            end = starts[code + 1];
        } else {
            const auto range = std::equal_range(codes.begin(), codes.end(), code);
            begin = static_cast<size_t>(range.first - codes.begin());
            end = static_cast<size_t>(range.second - codes.begin());
        }
        for (size_t i = begin; i < end; ++i) visit(postings[i]);
    }
};

std::shared_ptr<const Segment> buildSegment(std::vector<std::pair<uint32_t, Posting>>& items) {
    std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return x.second.slot != y.second.slot ? x.second.slot < y.second.slot : x.second.time < y.second.time;
    });
    auto segment = std::make_shared<Segment>();
    segment->postings.reserve(items.size());
    for (const auto& item : items) segment->postings.push_back(item.second);
    if (items.size() >= kDirectLookupPostings) {
        segment->starts.assign(kCodeSpace + 1, 0);
        for (const auto& item : items) ++segment->starts[item.first + 1];
        for (uint32_t c = 0; c < kCodeSpace; ++c) segment->starts[c + 1] += segment->starts[c];
    } else {
        segment->codes.reserve(items.size());
        for (const auto& item : items) segment->codes.push_back(item.first);
    }
    return segment;
}

void collect(const Segment& segment, const std::vector<std::shared_ptr<const TrackSlot>>& slots,
             std::vector<std::pair<uint32_t, Posting>>& items) {
    if (!segment.starts.empty()) {
        for (uint32_t code = 0; code < kCodeSpace; ++code) {
            for (size_t i = segment.starts[code]; i < segment.starts[code + 1]; ++i)
                if (slots[segment.postings[i].slot]) items.push_back({code, segment.postings[i]});
        }
        return;
    }
    for (size_t i = 0; i < segment.postings.size(); ++i)
        if (slots[segment.postings[i].slot]) items.push_back({segment.codes[i], segment.postings[i]});
}

struct Snapshot {
    std::vector<std::shared_ptr<const TrackSlot>> slots;  // null once removed
    std::vector<std::shared_ptr<const Segment>> segments;
    int64_t lastId = 0;
    size_t liveTracks = 0;
    size_t removedTracks = 0;
    size_t postingCount = 0;
    int64_t changeCounter = -1;
};

// Onset agreement of the query with one song at one offset, measured against the same
// agreement at offsets shifted away from it.
class OnsetCheck {
public:
    OnsetCheck(const TrackSlot& track, int offset, int tolerance, const QueryAnalysis& query)
        : tol(tolerance) {
        const double start = std::max(0.0, offset * kSecondsPerUnit);
        const uint32_t window = static_cast<uint32_t>(start / track.windowSpacingSeconds);
        const bool fromSongStart = window == 0;
        uint32_t lastQuery = 0;
        for (const auto& times : query.onsets())
            if (!times.empty()) lastQuery = std::max(lastQuery, times.back());
        base = offset - kShiftLimit - tol;
        span = static_cast<int>(lastQuery) + 2 * (kShiftLimit + tol) + 1;
        if (span <= 0) return;
        for (auto& band : present) band.assign(static_cast<size_t>(span), 0);
        windowEnd = offset;  // in song units, exclusive: beyond it this window has not looked
        const auto first = std::lower_bound(track.onsets.begin(), track.onsets.end(), base,
                                            [](const OnsetMark& mark, int time) { return static_cast<int>(mark.time) < time; });
        for (auto mark = first; mark != track.onsets.end() && static_cast<int>(mark->time) < base + span; ++mark) {
            const bool inWindow = mark->windowCount > 0 && mark->firstWindow <= window &&
                                  window < mark->firstWindow + mark->windowCount;
            if (!inWindow && !(fromSongStart && mark->inWholeSong)) continue;
            present[mark->band][static_cast<size_t>(static_cast<int>(mark->time) - base)] = 1;
            windowEnd = std::max(windowEnd, static_cast<int>(mark->time) + 1);
        }
    }

    // Query onsets found at `offset + shift`, among those the window covers.
    int matched(const QueryAnalysis& query, int offset, int* eligible = nullptr, double* weighted = nullptr) const {
        int found = 0, counted = 0;
        double weight = 0;
        for (unsigned int b = 0; b < 8; ++b) {
            const auto& flags = present[b];
            if (flags.empty()) continue;
            const auto& times = query.onsets()[b];
            for (size_t i = 0; i < times.size(); ++i) {
                const int songTime = static_cast<int>(times[i]) + offset;
                if (songTime >= windowEnd) break;
                ++counted;
                for (int d = -tol; d <= tol; ++d) {
                    const int index = songTime + d - base;
                    if (index >= 0 && index < span && flags[static_cast<size_t>(index)]) {
                        ++found;
                        weight += query.onsetWeights()[b][i];
                        break;
                    }
                }
            }
        }
        if (eligible) *eligible = counted;
        if (weighted) *weighted = weight;
        return found;
    }

private:
    int tol;
    int base = 0;
    int span = 0;
    int windowEnd = 0;
    std::array<std::vector<uint8_t>, 8> present;
};

}  // namespace

class MatcherIndex {
public:
    MatcherIndex(Catalog& source, MatcherTuning chosen)
        : catalog(source), tuning(chosen), metronomic(metronomicCodes()) {
        current = std::make_shared<const Snapshot>();
        refresh();
    }

    std::shared_ptr<const Snapshot> snapshot() const {
        std::lock_guard guard(snapshotLock);
        return current;
    }

    void refreshIfDue() {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch()).count();
        int64_t last = lastCheck.load();
        if (now - last < 250 || !lastCheck.compare_exchange_strong(last, now)) return;
        std::unique_lock guard(refreshLock, std::try_to_lock);
        if (!guard.owns_lock()) return;
        try {
            refreshLocked();
        } catch (const std::exception& error) {
            Log::line("catalog refresh failed: %s", error.what());
        }
    }

    void refresh() {
        std::lock_guard guard(refreshLock);
        refreshLocked();
    }

    std::vector<CandidateReport> rank(const std::vector<FPCode>& codes) const;

    Catalog& catalog;
    MatcherTuning tuning;
    const std::vector<bool>& metronomic;

private:
    void refreshLocked();

    mutable std::mutex snapshotLock;
    std::shared_ptr<const Snapshot> current;
    std::mutex refreshLock;
    std::atomic<int64_t> lastCheck{0};
};

void MatcherIndex::refreshLocked() {
    const std::shared_ptr<const Snapshot> old = snapshot();
    const int64_t counter = catalog.changeCounter();
    if (counter == old->changeCounter) return;

    auto next = std::make_shared<Snapshot>(*old);
    next->changeCounter = counter;
    const std::vector<int64_t> ids = catalog.trackIds();
    const std::unordered_set<int64_t> alive(ids.begin(), ids.end());
    for (auto& slot : next->slots) {
        if (slot && !alive.count(slot->id)) {
            slot.reset();
            --next->liveTracks;
            ++next->removedTracks;
        }
    }
    std::vector<std::pair<uint32_t, Posting>> items;
    catalog.forEachTrackAfter(old->lastId, [&](const TrackInfo& info, TrackIndex&& index) {
        auto slot = std::make_shared<TrackSlot>();
        slot->id = info.id;
        slot->artist = info.artist;
        slot->title = info.title;
        slot->windowSpacingSeconds = index.windowSpacingSeconds > 0 ? index.windowSpacingSeconds : 1.0;
        slot->onsets = std::move(index.onsets);
        const uint32_t number = static_cast<uint32_t>(next->slots.size());
        for (const IndexEntry& entry : index.entries) items.push_back({entry.code & (kCodeSpace - 1), {number, entry.time}});
        next->slots.push_back(std::move(slot));
        next->lastId = std::max(next->lastId, info.id);
        ++next->liveTracks;
    });
    if (!items.empty()) next->segments.push_back(buildSegment(items));
    // Removed songs are dropped from the postings when they make up a good part of them.
    if (next->removedTracks * 4 > next->liveTracks + 4) {
        std::vector<std::pair<uint32_t, Posting>> all;
        for (const auto& segment : next->segments) collect(*segment, next->slots, all);
        next->segments.clear();
        if (!all.empty()) next->segments.push_back(buildSegment(all));
        next->removedTracks = 0;
    }
    // Few segments keep lookups cheap. A new segment is merged into the one before it once
    // it has grown to half its size, so the big segment of a large catalog is rebuilt only
    // after the songs added since add up to about as much, not after every few additions.
    while (next->segments.size() >= 2) {
        const size_t last = next->segments.back()->postings.size();
        const size_t before = next->segments[next->segments.size() - 2]->postings.size();
        if (last * 2 < before && next->segments.size() <= 8) break;
        std::vector<std::pair<uint32_t, Posting>> merged;
        merged.reserve(last + before);
        collect(*next->segments[next->segments.size() - 2], next->slots, merged);
        collect(*next->segments.back(), next->slots, merged);
        next->segments.resize(next->segments.size() - 2);
        if (!merged.empty()) next->segments.push_back(buildSegment(merged));
    }
    next->postingCount = 0;
    for (const auto& segment : next->segments) next->postingCount += segment->postings.size();
    std::lock_guard guard(snapshotLock);
    current = std::move(next);
}

std::vector<CandidateReport> MatcherIndex::rank(const std::vector<FPCode>& codes) const {
    const std::shared_ptr<const Snapshot> snap = snapshot();
    const QueryAnalysis query(codes);
    if (query.entries().empty() || snap->liveTracks == 0) return {};
    const size_t slotCount = snap->slots.size();

    // How rare each query code is in the catalog: the codes of a plain beat are everywhere.
    const double meanListLength = std::max(1.0, static_cast<double>(snap->postingCount) / kCodeSpace);
    std::vector<float> rarity(query.entries().size());
    for (size_t e = 0; e < rarity.size(); ++e) {
        size_t listLength = 0;
        for (const auto& segment : snap->segments) listLength += segment->count(query.entries()[e].code);
        rarity[e] = static_cast<float>(std::log1p(4.0 * meanListLength / std::max<size_t>(1, listLength)));
        if (metronomic[query.entries()[e].code]) rarity[e] *= static_cast<float>(tuning.metronomicWeight);
    }

    // Stage 1a: shared codes per song, to keep the offset histograms to a short list.
    thread_local std::vector<float> hits;
    hits.assign(slotCount, 0.0f);
    for (const auto& segment : snap->segments) {
        for (size_t e = 0; e < rarity.size(); ++e) {
            const float weight = rarity[e];
            segment->forCode(query.entries()[e].code, [&](const Posting& posting) { hits[posting.slot] += weight; });
        }
    }
    std::vector<uint32_t> order;
    for (uint32_t s = 0; s < slotCount; ++s)
        if (hits[s] > 0 && snap->slots[s]) order.push_back(s);
    const size_t keep = std::min(order.size(), tuning.shortlist);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](uint32_t x, uint32_t y) { return hits[x] > hits[y]; });
    order.resize(keep);

    // Stage 1b: votes per (song, offset) of the short list; each query pair counts once,
    // weighted by its rarity.
    thread_local std::vector<int32_t> position;
    position.assign(slotCount, -1);
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int32_t>(i);
    constexpr int64_t kOffsetBias = int64_t{1} << 24;
    struct Vote {
        uint64_t key;  // short-list position << 32 | biased offset
        float weight;
        bool operator<(const Vote& other) const { return key < other.key; }
    };
    std::vector<Vote> votes;
    for (size_t e = 0; e < rarity.size(); ++e) {
        const IndexEntry& entry = query.entries()[e];
        const float weight = rarity[e];
        for (const auto& segment : snap->segments) {
            segment->forCode(entry.code, [&](const Posting& posting) {
                const int32_t p = position[posting.slot];
                if (p < 0) return;
                const int64_t offset = static_cast<int64_t>(posting.time) - entry.time + kOffsetBias;
                votes.push_back({static_cast<uint64_t>(p) << 32 | static_cast<uint64_t>(offset), weight});
            });
        }
    }
    std::sort(votes.begin(), votes.end());
    struct Peak {
        float weight = 0;
        int count = 0;
        int offset = 0;
    };
    struct Best {
        Peak top;
        Peak runnerUp;
        // The highest few peaks, to find the best one away from the best offset.
        std::array<Peak, 6> peaks{};
    };
    std::vector<Best> best(order.size());
    struct Run {
        uint64_t key;
        float weight;
        int count;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < votes.size();) {
        Run run{votes[i].key, 0.0f, 0};
        for (; i < votes.size() && votes[i].key == run.key; ++i) {
            run.weight += votes[i].weight;
            ++run.count;
        }
        runs.push_back(run);
    }
    // The score of an offset is the sum over offset +- tolerance.
    const uint64_t tolerance = static_cast<uint64_t>(tuning.tolerance);
    for (size_t i = 0, lo = 0, hi = 0; i < runs.size(); ++i) {
        const uint64_t key = runs[i].key;
        while (runs[lo].key + tolerance < key) ++lo;
        while (hi < runs.size() && runs[hi].key <= key + tolerance) ++hi;
        Peak peak;
        peak.offset = static_cast<int>(static_cast<int64_t>(key & 0xFFFFFFFFu) - kOffsetBias);
        for (size_t k = lo; k < hi; ++k) {
            if ((runs[k].key >> 32) != (key >> 32)) continue;
            peak.weight += runs[k].weight;
            peak.count += runs[k].count;
        }
        auto& peaks = best[key >> 32].peaks;
        if (peak.weight > peaks.back().weight) {
            peaks.back() = peak;
            for (size_t k = peaks.size() - 1; k > 0 && peaks[k].weight > peaks[k - 1].weight; --k)
                std::swap(peaks[k], peaks[k - 1]);
        }
    }
    for (Best& slotBest : best) slotBest.top = slotBest.peaks[0];
    // The runner-up is the best offset near the best one but apart from it: a song that
    // only shares a beat with the query agrees about as well one beat off. Farther away a
    // song may simply repeat itself.
    for (size_t i = 0, lo = 0, hi = 0; i < runs.size(); ++i) {
        const uint64_t key = runs[i].key;
        Best& slotBest = best[key >> 32];
        const int offset = static_cast<int>(static_cast<int64_t>(key & 0xFFFFFFFFu) - kOffsetBias);
        const int distance = std::abs(offset - slotBest.top.offset);
        if (distance <= 2 * tuning.tolerance + 1 || distance > kShiftLimit) continue;
        while (runs[lo].key + tolerance < key) ++lo;
        if (hi < lo) hi = lo;
        while (hi < runs.size() && runs[hi].key <= key + tolerance) ++hi;
        Peak peak;
        peak.offset = offset;
        for (size_t k = lo; k < hi; ++k) {
            if ((runs[k].key >> 32) != (key >> 32)) continue;
            peak.weight += runs[k].weight;
            peak.count += runs[k].count;
        }
        if (peak.weight > slotBest.runnerUp.weight) slotBest.runnerUp = peak;
    }
    std::vector<size_t> byVotes(order.size());
    for (size_t i = 0; i < byVotes.size(); ++i) byVotes[i] = i;
    const size_t checked = std::min(byVotes.size(), tuning.candidates);
    std::partial_sort(byVotes.begin(), byVotes.begin() + static_cast<std::ptrdiff_t>(checked), byVotes.end(),
                      [&](size_t x, size_t y) { return best[x].top.weight > best[y].top.weight; });
    byVotes.resize(checked);

    // Per checked song, the rarest agreeing code of each query time at its best offset.
    std::vector<int32_t> checkedOf(order.size(), -1);
    for (size_t c = 0; c < byVotes.size(); ++c) checkedOf[byVotes[c]] = static_cast<int32_t>(c);
    std::vector<std::vector<std::pair<uint32_t, float>>> agreeing(byVotes.size());
    for (size_t e = 0; e < rarity.size(); ++e) {
        const IndexEntry& entry = query.entries()[e];
        for (const auto& segment : snap->segments) {
            segment->forCode(entry.code, [&](const Posting& posting) {
                const int32_t p = position[posting.slot];
                if (p < 0 || checkedOf[static_cast<size_t>(p)] < 0) return;
                const int64_t offset = static_cast<int64_t>(posting.time) - entry.time;
                if (std::abs(offset - best[static_cast<size_t>(p)].top.offset) > tuning.tolerance) return;
                agreeing[static_cast<size_t>(checkedOf[static_cast<size_t>(p)])].push_back({entry.time, rarity[e]});
            });
        }
    }
    std::vector<double> spreadWeight(byVotes.size(), 0.0);
    for (size_t c = 0; c < agreeing.size(); ++c) {
        auto& list = agreeing[c];
        std::sort(list.begin(), list.end());
        for (size_t k = 0; k < list.size();) {
            float rarest = 0;
            const uint32_t time = list[k].first;
            for (; k < list.size() && list[k].first == time; ++k) rarest = std::max(rarest, list[k].second);
            spreadWeight[c] += rarest;
        }
    }

    // Stage 2: onsets. The agreement at the offset against the agreement at offsets
    // shifted away from it says how far beyond chance the match is.
    std::vector<CandidateReport> reports;
    for (size_t c = 0; c < byVotes.size(); ++c) {
        const size_t i = byVotes[c];
        if (best[i].top.count == 0) continue;
        const TrackSlot& track = *snap->slots[order[i]];
        CandidateReport report;
        report.id = track.id;
        report.votes = best[i].top.count;
        report.offset = best[i].top.offset;
        report.runnerUpVotes = best[i].runnerUp.count;
        report.weight = best[i].top.weight;
        report.runnerUpWeight = best[i].runnerUp.weight;
        report.onsetSpreadWeight = spreadWeight[c];
        if (query.hasLayout()) {
            const OnsetCheck check(track, report.offset, tuning.onsetTolerance, query);
            report.matched = check.matched(query, report.offset, &report.eligible, &report.weightedMatched);
            double sum = 0, squares = 0, maximum = 0;
            int count = 0;
            for (int shift = -kShiftLimit; shift <= kShiftLimit; ++shift) {
                if (std::abs(shift) < kShiftGuard) continue;
                double weighted = 0;
                const double value = check.matched(query, report.offset + shift, nullptr, &weighted);
                report.weightedChanceMax = std::max(report.weightedChanceMax, weighted);
                sum += value;
                squares += value * value;
                maximum = std::max(maximum, value);
                ++count;
            }
            report.chanceMean = sum / count;
            report.chanceDeviation = std::sqrt(std::max(0.0, squares / count - report.chanceMean * report.chanceMean));
            report.chanceMax = maximum;
        }
        // How much better the offset is than the best offset nearby, in rarity-weighted
        // codes and in band-specific onsets. Part of the code lead is scaled by how many
        // query onsets carry it.
        const double spread = report.weight > 0 ? report.onsetSpreadWeight / report.weight : 0.0;
        const double codeLead = (report.weight - report.runnerUpWeight) *
                                (1.0 - tuning.spreadShare + tuning.spreadShare * spread);
        // What chance alone gives this query in a catalog of this size (in a large one some
        // song always agrees on a dozen codes): the code peak of the third best other song.
        // byVotes is best first, so that is the fourth for one of the first three.
        const size_t thirdOther = c < 3 ? 3 : 2;
        if (thirdOther < byVotes.size()) report.chanceCodeWeight = best[byVotes[thirdOther]].top.weight;
        // A few rare codes meet on some offset of some song by chance, so a lead resting on
        // that few is discounted; so is the chance level above the song's own runner-up.
        report.score = codeLead + (report.weightedMatched - report.weightedChanceMax) -
                       tuning.fewVotesPenalty / std::max(1, report.votes) -
                       tuning.backgroundShare * std::max(0.0, report.chanceCodeWeight - report.runnerUpWeight);
        reports.push_back(report);
    }
    std::sort(reports.begin(), reports.end(),
              [](const CandidateReport& x, const CandidateReport& y) { return x.score > y.score; });
    return reports;
}

Matcher::Matcher(Catalog& catalog, MatcherTuning tuning) : index(std::make_unique<MatcherIndex>(catalog, tuning)) {}
Matcher::~Matcher() = default;

void Matcher::refresh() const { index->refresh(); }

size_t Matcher::trackCount() const { return index->snapshot()->liveTracks; }

std::vector<CandidateReport> Matcher::explain(const std::vector<FPCode>& query) const {
    index->refreshIfDue();
    return index->rank(query);
}

std::vector<Match> Matcher::identify(const std::vector<FPCode>& query) const {
    const std::vector<CandidateReport> reports = explain(query);
    std::vector<Match> matches;
    const MatcherTuning& tuning = index->tuning;
    for (size_t i = 0; i < reports.size() && matches.size() < tuning.maxMatches; ++i) {
        const CandidateReport& report = reports[i];
        if (report.score < tuning.minScore) break;
        // The best must clearly lead the runner-up, or nothing is sure.
        if (i == 0 && reports.size() > 1 && report.score - reports[1].score < tuning.minMargin) break;
        const auto snap = index->snapshot();
        for (const auto& slot : snap->slots) {
            if (slot && slot->id == report.id) {
                matches.push_back({slot->id, slot->artist, slot->title, report.score,
                                   std::max(0, report.offset) * kSecondsPerUnit});
                break;
            }
        }
    }
    return matches;
}

}  // namespace kestrel
