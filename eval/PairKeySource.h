#pragma once
#include <cstdlib>
// The server catalog's candidate stage (PairKeys) run in memory over an embedded catalog,
// for measuring its recall: code counts, totals and excerpts come from the in-process
// index as for any source, so verification and the decision are the matcher's own.
// `codeBudget` stands for the server catalog's budget of plain-code postings at a larger
// catalog: scaled by this catalog's size over that one's.
#include <algorithm>
#include <memory>

#include "service/Catalog.h"
#include "service/MemoryIndex.h"
#include "service/PairKeys.h"
#include "service/QueryAnalysis.h"

namespace kestrel::eval {

// The share of a song's best votes at which its next offset is verified too (measurement only).
inline double runnerUpShare() {
    const char* text = std::getenv("KESTREL_RUNNER_UP");
    return text ? std::atof(text) : 0.0;
}

class PairKeySource : public MatchSource {
public:
    PairKeySource(Catalog& catalog, uint32_t keepOneIn, size_t codeBudget)
        : memory(catalog), plain(memory.snapshot()), keep(keepOneIn), budget(codeBudget) {
        catalog.forEachTrackAfter(0, [&](const TrackInfo& info, TrackIndex&& index) {
            for (const IndexEntry& key : PairKeys::of(index.entries, keep)) {
                postings.push_back({key.code, info.id, key.time});
                ++pairPostings;
            }
            for (const IndexEntry& entry : index.entries)
                postings.push_back({entry.code | PairKeys::kPlainCode, info.id, entry.time});
        });
        std::sort(postings.begin(), postings.end());
    }
    size_t pairCount() const { return pairPostings; }

    CatalogTotals totals() const override { return plain->totals(); }
    std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const override { return plain->codeCounts(codes); }
    std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                      const std::vector<uint32_t>& counts, size_t limit, size_t) const override {
        const PairKeys::Lookup lookup = PairKeys::lookup(query.entries(), weights, counts, budget, keep);
        PairKeys::Gathered found(lookup);
        auto take = [&](uint32_t key) {
            const auto [from, to] = std::equal_range(postings.begin(), postings.end(), KeyPosting{key, 0, 0},
                                                     [](const KeyPosting& x, const KeyPosting& y) { return x.code < y.code; });
            for (auto p = from; p != to; ++p) found.add(p->code, p->track, p->time);
        };
        for (uint32_t key : lookup.pairs) take(key);
        for (uint32_t code : lookup.codes) take(code | PairKeys::kPlainCode);
        return PairKeys::candidates(lookup, std::move(found), limit, 1, 200, PairKeys::commonLimit(totals().postings), runnerUpShare());
    }
    bool offsetsApproximate() const override { return true; }
    std::vector<TrackExcerpt> excerpts(const std::vector<ExcerptRequest>& requests,
                                       const std::vector<uint32_t>& codes) const override {
        return plain->excerpts(requests, codes);
    }

private:
    MemoryIndex memory;
    std::shared_ptr<const MatchSource> plain;
    uint32_t keep;
    size_t budget;
    size_t pairPostings = 0;
    std::vector<KeyPosting> postings;  // pair keys, then plain codes marked
};

}  // namespace kestrel::eval
