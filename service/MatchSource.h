#pragma once
// What matching reads of a catalog, on one consistent view of it: a lookup of the
// query's codes that proposes songs and offsets (the candidate stage), and one song's
// own data around an offset (verification). Nothing here needs the whole index in one
// process, so a server database can answer it as well as the in-process index.
#include <cstdint>
#include <optional>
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

// One song's entries and onsets with song times in [from, to), and its facts.
struct TrackExcerpt {
    TrackInfo info;
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t lengthUnits = 0;            // the whole song's length in code units
    double windowSpacingSeconds = 1.0;   // restart windows, as in TrackIndex
    std::vector<IndexEntry> entries;     // sorted by (time, code)
    std::vector<OnsetMark> onsets;       // sorted by (time, band)
};

class MatchSource {
public:
    virtual ~MatchSource() = default;

    virtual CatalogTotals totals() const = 0;
    // How many entries of the whole catalog carry each code, parallel to `codes`.
    virtual std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const = 0;
    // At most `limit` candidates, best first. `weights` is parallel to query.entries();
    // a code with weight 0 is not looked up (it is too common to tell anything), and no
    // code is followed past `postingsPerCode` entries.
    virtual std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                              size_t limit, size_t postingsPerCode) const = 0;
    // Empty when the song is gone.
    virtual std::optional<TrackExcerpt> excerpt(int64_t trackId, uint32_t from, uint32_t to) const = 0;
};

}  // namespace kestrel
