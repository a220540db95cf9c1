#include "service/VoteCounter.h"

#include <algorithm>
#include <stdexcept>

#include "service/KeyRows.h"

namespace kestrel {

VoteCounter::VoteCounter(const std::vector<IndexEntry>& queryEntries, const std::vector<float>& weights,
                         size_t postingsPerCode, int chosenTolerance)
    : cap(postingsPerCode), tolerance(chosenTolerance) {
    if (weights.size() != queryEntries.size()) throw std::invalid_argument("one weight per query entry");
    std::vector<std::pair<uint32_t, QueryTime>> wanted;
    for (size_t e = 0; e < queryEntries.size(); ++e)
        if (weights[e] > 0)
            wanted.push_back({queryEntries[e].code & KeyRows::kCodeMask, {queryEntries[e].time, weights[e]}});
    std::sort(wanted.begin(), wanted.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : x.second.time < y.second.time;
    });
    for (const auto& [code, time] : wanted) {
        if (lookedUp.empty() || lookedUp.back() != code) {
            lookedUp.push_back(code);
            firstTime.push_back(times.size());
        }
        times.push_back(time);
    }
    firstTime.push_back(times.size());
    followed.assign(lookedUp.size(), 0);
}

void VoteCounter::add(uint32_t code, int64_t track, uint32_t time) {
    const auto found = std::lower_bound(lookedUp.begin(), lookedUp.end(), code);
    if (found == lookedUp.end() || *found != code) return;
    const size_t c = static_cast<size_t>(found - lookedUp.begin());
    if (followed[c]++ >= cap) return;
    for (size_t t = firstTime[c]; t < firstTime[c + 1]; ++t)
        votes.push_back({track, static_cast<int32_t>(time) - static_cast<int32_t>(times[t].time), times[t].weight});
}

std::vector<Candidate> VoteCounter::best(size_t limit) const {
    struct Run {
        int64_t track;
        int32_t offset;
        float weight;
        int count;
    };
    std::vector<Vote> sorted = votes;
    std::sort(sorted.begin(), sorted.end(), [](const Vote& x, const Vote& y) {
        return x.track != y.track ? x.track < y.track : x.offset < y.offset;
    });
    std::vector<Run> runs;
    for (const Vote& vote : sorted) {
        if (!runs.empty() && runs.back().track == vote.track && runs.back().offset == vote.offset) {
            runs.back().weight += vote.weight;
            ++runs.back().count;
        } else {
            runs.push_back({vote.track, vote.offset, vote.weight, 1});
        }
    }
    // Per song, the offset whose window of +- tolerance holds the most weight.
    std::vector<Candidate> perTrack;
    for (size_t i = 0, lo = 0, hi = 0; i < runs.size(); ++i) {
        while (runs[lo].track != runs[i].track || runs[lo].offset + tolerance < runs[i].offset) ++lo;
        if (hi < i) hi = i;
        while (hi < runs.size() && runs[hi].track == runs[i].track && runs[hi].offset <= runs[i].offset + tolerance)
            ++hi;
        Candidate peak;
        peak.trackId = runs[i].track;
        peak.offset = runs[i].offset;
        for (size_t k = lo; k < hi; ++k) {
            peak.weight += runs[k].weight;
            peak.votes += runs[k].count;
        }
        if (perTrack.empty() || perTrack.back().trackId != peak.trackId) perTrack.push_back(peak);
        else if (peak.weight > perTrack.back().weight) perTrack.back() = peak;
    }
    const size_t keep = std::min(limit, perTrack.size());
    std::partial_sort(perTrack.begin(), perTrack.begin() + static_cast<std::ptrdiff_t>(keep), perTrack.end(),
                      [](const Candidate& x, const Candidate& y) {
                          if (x.weight != y.weight) return x.weight > y.weight;
                          return x.trackId < y.trackId;
                      });
    perTrack.resize(keep);
    return perTrack;
}

}  // namespace kestrel
