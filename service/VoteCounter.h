#pragma once
// The candidate stage over postings fetched from elsewhere, as the in-process index runs
// it: the query's entries are followed rarest code first within a budget of postings;
// songs sharing the most weight make a short list; each posting of a short-listed song
// votes for the offset it implies, and a song's best offset (with the votes within the
// tolerance either side) is its candidate.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "service/MatchSource.h"

namespace kestrel {

class VoteCounter {
public:
    // `weights` and `counts` (the catalog's postings of each entry's code) are parallel to
    // `queryEntries`; an entry of weight 0 is not followed.
    VoteCounter(const std::vector<IndexEntry>& queryEntries, const std::vector<float>& weights,
                const std::vector<uint32_t>& counts, size_t postingBudget, int tolerance, size_t shortlist);

    // The distinct codes to look up, ascending.
    const std::vector<uint32_t>& codes() const { return lookedUp; }
    // One posting of a looked-up code (others are ignored).
    void add(uint32_t code, int64_t track, uint32_t time) {
        if (code != lastCode) {
            lastCode = code;
            const auto found = std::lower_bound(lookedUp.begin(), lookedUp.end(), code);
            lastSlot = found != lookedUp.end() && *found == code ? static_cast<size_t>(found - lookedUp.begin()) : kNone;
        }
        if (lastSlot != kNone) postings[lastSlot].push_back({track, time});
    }
    // At most `limit` candidates, one per song, best first.
    std::vector<Candidate> best(size_t limit) const;

    // One posting's vote: the song's place in a short list << 32 | the offset it implies
    // plus kOffsetBias, and the weight of the query entry.
    struct Vote {
        uint64_t key;
        float weight;
        bool operator<(const Vote& other) const { return key < other.key; }
    };
    static constexpr int64_t kOffsetBias = int64_t{1} << 24;
    // Each short-listed song's best offset, counting the votes within `tolerance` either
    // side; sorts `votes`. Indexed by short-list place; songs without votes have none.
    static std::vector<Candidate> bestOffsets(std::vector<Vote>& votes, size_t songs, int tolerance);

private:
    struct Followed {
        uint32_t code;
        uint32_t time;
        float weight;
        size_t slot;  // in lookedUp
    };
    struct Posting {
        int64_t track;
        uint32_t time;
    };
    std::vector<Followed> followed;  // rarest first
    std::vector<uint32_t> lookedUp;
    std::vector<std::vector<Posting>> postings;  // per looked-up code
    int tolerance;
    size_t shortlist;
    // Postings come code by code: the slot of the last code is kept.
    static constexpr size_t kNone = SIZE_MAX;
    uint32_t lastCode = UINT32_MAX;
    size_t lastSlot = kNone;
};

}  // namespace kestrel
