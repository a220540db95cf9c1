#pragma once
// The offset a whole song agrees best with the query at, for a candidate stage that finds
// songs more reliably than their offsets (keys of two codes that noise breaks more often
// than one): the query's codes vote over the whole song, as the in-process index's
// candidate stage votes over every song.
#include <optional>
#include <vector>

#include "service/MatchSource.h"
#include "service/QueryAnalysis.h"

namespace kestrel {

class OffsetSearch {
public:
    // `weights` is parallel to query.entries(), as the candidate stage's.
    OffsetSearch(const QueryAnalysis& analysed, const std::vector<float>& codeWeights, int within)
        : query(analysed), weights(codeWeights), tolerance(within) {}

    // The best voted offset in `song` (an excerpt of the whole song), or none.
    std::optional<Candidate> best(const TrackExcerpt& song) const;

    // What a source gives for `wanted` of a song it gave whole.
    static TrackExcerpt slice(const TrackExcerpt& whole, const ExcerptRequest& wanted);

private:
    const QueryAnalysis& query;
    const std::vector<float>& weights;
    int tolerance;
};

}  // namespace kestrel
