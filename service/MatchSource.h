#pragma once
// What matching reads of a catalog, on one consistent view of it: a lookup of the
// query's codes that proposes songs and offsets (the candidate stage), and the proposed
// songs' own data around those offsets (verification). Nothing here needs the whole
// index in one process, so a server database can answer it as well as the in-process
// index.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "service/Catalog.h"

namespace kestrel {

class QueryAnalysis;

struct CatalogTotals {
    size_t tracks = 0;
    double units = 0;     // the songs' lengths added up, in code units
    size_t postings = 0;  // (code, time) entries of all songs
};

// A song and an offset (song time minus query time, in code units) that many of the
// query's codes agree on.
struct Candidate {
    int64_t trackId = 0;
    int offset = 0;
    double weight = 0;  // the agreeing codes, weighted as the caller asked
    int votes = 0;      // the agreeing codes
};

// Which part of a candidate song verification reads: song times in [from, to).
struct ExcerptRequest {
    int64_t trackId = 0;
    uint32_t from = 0;
    uint32_t to = 0;
};

// A song's entries that carry one of the asked codes and its onsets, with song times in
// the asked range, and its facts.
struct TrackExcerpt {
    TrackInfo info;
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t lengthUnits = 0;            // the whole song's length in code units
    double windowSpacingSeconds = 1.0;   // restart windows, as in TrackIndex
    std::vector<IndexEntry> entries;     // sorted by (code, time)
    std::vector<OnsetMark> onsets;       // sorted by (time, band)
    bool found = false;                  // false when the song is gone
};

class MatchSource {
public:
    virtual ~MatchSource() = default;

    virtual CatalogTotals totals() const = 0;
    // How many entries of the whole catalog carry each code, parallel to `codes`.
    virtual std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const = 0;
    // Both of the above, as a query needs them first; a source on servers asks them at once.
    virtual std::pair<CatalogTotals, std::vector<uint32_t>> totalsAndCounts(const std::vector<uint32_t>& codes) const {
        return {totals(), codeCounts(codes)};
    }
    // What a query reads first: the totals, its codes' counts and whatever the source
    // reads for its candidate stage meanwhile (a source on servers asks for the query's
    // keys in the same round trip), which it gets back in candidatesFrom.
    struct QueryStart {
        CatalogTotals totals;
        std::vector<uint32_t> counts;  // parallel to the codes
        std::shared_ptr<const void> readAhead;
    };
    virtual QueryStart start(const QueryAnalysis&, const std::vector<uint32_t>& codes) const {
        auto [sums, counts] = totalsAndCounts(codes);
        return {sums, std::move(counts), nullptr};
    }
    // Candidates of at most `limit` songs, best first, one per song; a source may follow
    // them with a second offset of some of those songs. `weights` and `counts` (what
    // codeCounts gave) are parallel to query.entries(); a code of weight 0 is not looked up
    // (too common to tell anything), the rarest are followed first, and no more than
    // `postingBudget` entries are read in all.
    virtual std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                              const std::vector<uint32_t>& counts, size_t limit,
                                              size_t postingBudget) const = 0;
    // The same after start(query, ...) gave `begun`.
    virtual std::vector<Candidate> candidatesFrom(const QueryStart& begun, const QueryAnalysis& query,
                                                  const std::vector<float>& weights, size_t limit,
                                                  size_t postingBudget) const {
        return candidates(query, weights, begun.counts, limit, postingBudget);
    }
    // Whether the candidate stage finds songs more reliably than their offsets (keys of
    // two codes, which noise breaks more often than one): the matcher then searches the
    // first songs whole for their offset while nothing is sure.
    virtual bool offsetsApproximate() const { return false; }
    // Parallel to `requests`; `codes` (sorted) are the codes whose entries are wanted.
    virtual std::vector<TrackExcerpt> excerpts(const std::vector<ExcerptRequest>& requests,
                                               const std::vector<uint32_t>& codes) const = 0;
};

}  // namespace kestrel
