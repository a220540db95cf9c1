#pragma once
// Names the song of a query's codes: a first stage ranks songs by codes that agree on
// one time offset, a second checks the best few on the onsets the codes give away.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codegen/Fingerprint.h"
#include "service/Catalog.h"

namespace kestrel {

struct Match {
    int64_t id;
    std::string artist;
    std::string title;
    double score;          // confidence; higher is better
    double offsetSeconds;  // where the query starts in the song
};

// The knobs of the matcher; the defaults are the ones chosen by measurement (eval/).
struct MatcherTuning {
    size_t shortlist = 200;       // songs kept after counting shared codes
    size_t candidates = 12;      // songs whose best offset is checked on onsets
    int tolerance = 1;            // code units either side of an offset
    int onsetTolerance = 2;       // code units either side of an onset
    double minScore = 10.0;       // see CandidateReport::score; chosen by eval/run_eval.py
    double minMargin = 1.0;       // how far the best must lead the second best song
    size_t maxMatches = 3;
    double metronomicWeight = 0.5;  // how much a code of evenly spaced onsets counts
    // The share of the code lead that is scaled by how many query onsets it rests on (see
    // CandidateReport::onsetSpreadWeight).
    double spreadShare = 0.25;
    // Taken off the score, divided by the number of agreeing codes (see CandidateReport::score).
    double fewVotesPenalty = 15.0;
    // How much of the chance level of codes (CandidateReport::chanceCodeWeight) above the
    // song's own runner-up offset is taken off the score.
    double backgroundShare = 0.75;
};

// One checked candidate, for measurement and for the service's explanation.
struct CandidateReport {
    int64_t id = 0;
    int votes = 0;            // query codes agreeing on the offset
    int runnerUpVotes = 0;    // the same at the song's best other offset
    double weight = 0;        // votes weighted by the rarity of their codes
    double runnerUpWeight = 0;
    // The best offset's weight of the third best other song: what chance gives the query.
    double chanceCodeWeight = 0;
    // The same votes with all codes of one query onset time counted as its rarest one:
    // many codes of few onsets are a lucky bar or two, not a song.
    double onsetSpreadWeight = 0;
    int offset = 0;           // song time minus query time, in code units
    int matched = 0;          // query onsets found in the song at that offset
    int eligible = 0;         // query onsets that fall within the song's window there
    double chanceMean = 0;    // the same count at shifted offsets
    double chanceDeviation = 0;
    double chanceMax = 0;
    double weightedMatched = 0;  // matched onsets weighted by how band-specific they are
    double weightedChanceMax = 0;
    // The lead of this offset over the best one nearby, less fewVotesPenalty / votes and
    // backgroundShare of chanceCodeWeight above runnerUpWeight.
    double score = 0;
};

class MatcherIndex;

class Matcher {
public:
    // Loads the catalog's index; later calls of identify pick up songs added or removed
    // since (by any process). The catalog must outlive the matcher.
    explicit Matcher(Catalog& catalog, MatcherTuning tuning = {});
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // At most a few matches, best first; empty when no song passes. Safe to call from
    // several threads at once.
    std::vector<Match> identify(const std::vector<FPCode>& query) const;
    // The checked candidates, best first, before any threshold.
    std::vector<CandidateReport> explain(const std::vector<FPCode>& query) const;

    // Catches up with the catalog now (identify does so by itself, at most a few times a
    // second).
    void refresh() const;
    size_t trackCount() const;

private:
    std::unique_ptr<MatcherIndex> index;
};

}  // namespace kestrel
