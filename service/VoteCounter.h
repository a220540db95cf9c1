#pragma once
// The candidate stage over postings fetched from elsewhere: each posting of a query code
// votes for its song at the offset it implies, weighted as the caller asked; the best
// offsets win. Fed one posting at a time, so the postings never need to be in one place.
#include <cstdint>
#include <vector>

#include "service/MatchSource.h"

namespace kestrel {

class VoteCounter {
public:
    // `weights` parallel to query.entries(); codes of weight 0 are not looked up, and no
    // code is followed past `postingsPerCode` postings.
    VoteCounter(const std::vector<IndexEntry>& queryEntries, const std::vector<float>& weights,
                size_t postingsPerCode, int tolerance);

    // The distinct codes to look up, ascending.
    const std::vector<uint32_t>& codes() const { return lookedUp; }
    void add(uint32_t code, int64_t track, uint32_t time);
    // The best offset of each song (votes within `tolerance` units of it count), the
    // best `limit` songs first.
    std::vector<Candidate> best(size_t limit) const;

private:
    struct QueryTime {
        uint32_t time;
        float weight;
    };
    struct Vote {
        int64_t track;
        int32_t offset;
        float weight;
    };
    std::vector<uint32_t> lookedUp;
    std::vector<size_t> firstTime;  // per looked-up code, its range in times (one more entry)
    std::vector<QueryTime> times;
    std::vector<size_t> followed;   // postings seen per code
    std::vector<Vote> votes;
    size_t cap;
    int tolerance;
};

}  // namespace kestrel
