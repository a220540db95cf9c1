/*
 * Finds the offset at which one song's entries agree best with the query, and cuts a smaller
 * window out of an excerpt already fetched. The search pairs each weighted query entry with the
 * song's entries of the same code and lets the time differences vote.
 */
#include "service/OffsetSearch.h"

#include <algorithm>

#include "service/VoteCounter.h"

namespace kestrel {

std::optional<Candidate> OffsetSearch::best(const TrackExcerpt& song) const {
    if (!song.found || song.entries.empty()) return std::nullopt;
    // The candidate stages' own count, with this song the only one on the short list.
    const auto& entries = query.entries();
    std::vector<VoteCounter::Vote> votes;
    for (size_t e = 0; e < entries.size(); ++e) {
        if (weights[e] <= 0.0f) continue;
        // Only codes are compared, so the time 0 is a placeholder. The song's entries must be
        // sorted by code.
        const auto [first, last] = std::equal_range(song.entries.begin(), song.entries.end(), IndexEntry{entries[e].code, 0},
                                                    [](const IndexEntry& x, const IndexEntry& y) { return x.code < y.code; });
        for (auto it = first; it != last; ++it) {
            // The song number in the upper half of the vote key is 0 here, so the biased offset
            // alone is the key.
            const int64_t offset = static_cast<int64_t>(it->time) - entries[e].time + VoteCounter::kOffsetBias;
            votes.push_back({static_cast<uint64_t>(offset), weights[e]});
        }
    }
    Candidate found = VoteCounter::bestOffsets(votes, 1, tolerance).front();
    if (found.votes == 0) return std::nullopt;
    found.trackId = song.info.id;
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
    // Filtering keeps the order of the entries, so a slice of a sorted excerpt can be searched
    // like the whole.
    for (const IndexEntry& entry : whole.entries)
        if (entry.time >= wanted.from && entry.time < wanted.to) part.entries.push_back(entry);
    for (const OnsetMark& mark : whole.onsets)
        if (mark.time >= wanted.from && mark.time < wanted.to) part.onsets.push_back(mark);
    return part;
}

}  // namespace kestrel
