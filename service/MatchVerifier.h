#pragma once
// Verification of one candidate: how well the query agrees with the song at the proposed
// offset, and how likely that agreement is by chance. It reads only the song's own data
// around the offset (a TrackExcerpt) and the catalog-wide density of the query's codes.
#include <cstdint>
#include <vector>

#include "service/MatchSource.h"
#include "service/QueryAnalysis.h"

namespace kestrel {

struct MatcherTuning;
class OnsetPresence;

// Agreement counted over units (onset groups, or the moments they fall on): how many agree
// at the offset and at offsets shifted away, and the chance of as many by chance.
struct Tally {
    int units = 0;
    int agreeing = 0;
    int shiftedAgreeing = 0;
    double shiftedTop = 0;  // the mean of the best twentieth of shifted offsets, per class, summed
    double expected = 0;
    double logChance = 0;
    double logChanceSpread = 0;  // with the strongest part of the query left out
};

// What verification found, for the decision and for measurement.
struct Evidence {
    int groups = 0;            // query onset groups the song could hold at the offset
    int beatGroups = 0;        // groups that agree at many shifted offsets too
    int agreeing = 0;          // ... of which at least one code agrees
    int codesAgreeing = 0;     // the query's codes found in the song at the offset
    double codeShare = 0;      // ... as a share of all the query's codes
    int shiftedAgreeing = 0;   // the most agreeing at an offset shifted away (beat-sharing)
    double expectedAgreeing = 0;  // what chance gives on average
    int onsets = 0;            // query onsets outside agreeing groups the song's window covers
    int onsetsMatched = 0;     // ... found in the song
    double onsetChance = 0;    // the chance of one such onset being found, measured at shifted offsets
    double logChanceCodes = 0;   // ln P(as many agreeing groups by chance)
    double shiftedTop = 0;       // the mean of the best twentieth of shifted offsets, per class, summed
    double logChanceSpread = 0;  // the codes' chance with the strongest part of the query left out
    double logChanceOnsets = 0;  // ln P(as many matched onsets by chance)
    double logChance = 0;        // both together, for dependent onsets
    double logChanceSpreadAll = 0;  // the same with the strongest part of the query left out
    int moments = 0;                // the groups' distinct times: all bands at one time are one
    int momentsAgreeing = 0;        // ... of which at least one group agrees
    double logChanceMoments = 0;        // ln P(as many agreeing moments by chance)
    double logChanceMomentsSpread = 0;  // ... with the strongest part of the query left out
    int bandSet = 0;                    // the band set that decided (MatcherTuning::bandSets)
    double logChanceOther = 0;          // the chance by the count that did not decide
};

class MatchVerifier {
public:
    // `density` is parallel to query.entries(): the chance that a random song position
    // carries that code.
    MatchVerifier(const QueryAnalysis& query, const std::vector<double>& density, const MatcherTuning& tuning);

    Evidence verify(const TrackExcerpt& song, int offset) const;
    // The song range verification reads for a candidate at `offset`.
    ExcerptRequest request(int64_t trackId, int offset) const;

private:
    const QueryAnalysis& query;
    const std::vector<double>& density;
    const MatcherTuning& tuning;
    std::vector<size_t> byGroup;  // entry indices ordered by group
    std::vector<size_t> triedSets;   // the band sets (MatcherTuning::bandSets) tried for this query
    std::vector<uint8_t> heardParts;  // per part of the spread condition: it heard the music

    // Where each group agrees with the song, before any band set is chosen.
    struct Agreement {
        Evidence evidence;
        std::vector<std::vector<int>> agreesAt;  // per group, the shifted offsets it agrees at
        std::vector<uint8_t> groupAgrees;        // per group: agrees at the offset
        std::vector<double> stay;                // per group: the chance it does not agree by chance
        std::vector<uint8_t> eligible;           // per group: the song reaches its time
        std::vector<uint8_t> beat;               // per group: agrees at many shifted offsets too
    };

    // The evidence counted over the groups and onsets of the bands in `bands` (bit b: band b).
    Evidence weigh(const Agreement& agreement, const OnsetPresence& presence, int offset, uint8_t bands,
                   double bandTests) const;
    Tally tally(const std::vector<int32_t>& unitOf, size_t units, const std::vector<std::vector<int>>& agreesAt,
                const std::vector<double>& stay, const std::vector<uint8_t>& eligible,
                const std::vector<uint8_t>& groupAgrees, const std::vector<uint8_t>& beat) const;
};

}  // namespace kestrel
