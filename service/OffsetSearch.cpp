#include "service/OffsetSearch.h"

#include <algorithm>

namespace kestrel {

std::optional<Candidate> OffsetSearch::best(const TrackExcerpt& song) const {
    if (!song.found || song.entries.empty()) return std::nullopt;
    const auto& entries = query.entries();
    // Offsets from minus the query's length to the song's last entry, each entry counted once
    // (the entries bound the range, not a length the record claims).
    const int low = -static_cast<int>(query.lastTime()) - 1;
    uint32_t latest = 0;
    for (const IndexEntry& entry : song.entries) latest = std::max(latest, entry.time);
    const int high = static_cast<int>(latest) + 1;
    std::vector<float> weight(static_cast<size_t>(high - low + 1), 0.0f);
    std::vector<int> votes(weight.size(), 0);
    for (size_t e = 0; e < entries.size(); ++e) {
        if (weights[e] <= 0.0f) continue;
        const auto [first, last] = std::equal_range(song.entries.begin(), song.entries.end(), IndexEntry{entries[e].code, 0},
                                                    [](const IndexEntry& x, const IndexEntry& y) { return x.code < y.code; });
        int previous = low - 1;
        for (auto it = first; it != last; ++it) {
            const int offset = static_cast<int>(it->time) - static_cast<int>(entries[e].time);
            if (offset == previous || offset < low || offset > high) continue;
            previous = offset;
            weight[static_cast<size_t>(offset - low)] += weights[e];
            ++votes[static_cast<size_t>(offset - low)];
        }
    }
    // Within the tolerance either side, as verification counts agreement.
    std::optional<Candidate> found;
    float window = 0.0f;
    int windowVotes = 0;
    const int span = 2 * tolerance + 1;
    for (size_t i = 0; i < weight.size(); ++i) {
        window += weight[i];
        windowVotes += votes[i];
        if (i >= static_cast<size_t>(span)) {
            window -= weight[i - static_cast<size_t>(span)];
            windowVotes -= votes[i - static_cast<size_t>(span)];
        }
        if (i + 1 < static_cast<size_t>(span)) continue;
        if (!found || window > found->weight) {
            const int centre = static_cast<int>(i) - tolerance + low;
            found = Candidate{song.info.id, centre, window, windowVotes};
        }
    }
    return found;
}

TrackExcerpt OffsetSearch::slice(const TrackExcerpt& whole, const ExcerptRequest& wanted) {
    TrackExcerpt part;
    part.info = whole.info;
    part.from = wanted.from;
    part.to = wanted.to;
    part.lengthUnits = whole.lengthUnits;
    part.windowSpacingSeconds = whole.windowSpacingSeconds;
    part.found = whole.found;
    for (const IndexEntry& entry : whole.entries)
        if (entry.time >= wanted.from && entry.time < wanted.to) part.entries.push_back(entry);
    for (const OnsetMark& mark : whole.onsets)
        if (mark.time >= wanted.from && mark.time < wanted.to) part.onsets.push_back(mark);
    return part;
}

}  // namespace kestrel
