#pragma once
// Names the song of a query's codes. Three stages on one view of the catalog: the
// candidate stage looks up the query's codes and proposes songs and offsets, verification
// measures each candidate's agreement and how likely it is by chance, and the decision
// names a song only when chance is very unlikely to explain it in a catalog of this size.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codegen/Fingerprint.h"
#include "service/Catalog.h"
#include "service/MatchSource.h"
#include "service/MatchVerifier.h"

namespace kestrel {

class MemoryIndex;

struct Match {
    int64_t id;
    std::string artist;
    std::string title;
    double score;          // significance: -log10 of the false names expected (see CandidateReport)
    double offsetSeconds;  // where the query starts in the song
};

// The knobs of the matcher; the defaults are the ones chosen by measurement (eval/).
struct MatcherTuning {
    size_t candidates = 12;       // songs the candidate stage proposes for verification
    // The first this many are verified first; the rest are read only when none of them is
    // named (a server catalog reads each candidate's excerpt from its disks). 0: all at once.
    size_t firstVerified = 4;
    // While no candidate is sure, this many of the first songs proposed are searched whole
    // for their best offset, where the catalog's candidate stage finds songs better than
    // offsets (MatchSource::offsetsApproximate); each costs a song's record read whole.
    size_t wholeSongSearches = 3;
    int tolerance = 1;            // code units either side of an offset
    int shiftLimit = 120;         // offsets this far from the proposed one measure chance
    int shiftGuard = 4;           // ... but not this close to it
    double beatShare = 0.025;     // a group agreeing at more of the shifted offsets than this is a beat
    // A song agrees all through the query, a passage that another song shares in one part
    // of it: with the strongest of this many parts left out, what is left must still be
    // this unlikely by chance at the song and offset found (-log10; no trials to pay for,
    // as the test is of one song and offset).
    int spreadParts = 3;
    double minSpread = 3.0;
    int onsetTolerance = 2;       // code units either side of an onset
    // How much stronger than chance multiplied out over onset groups the evidence must be,
    // as a power: measured on songs not in the catalog (eval/README.md).
    double dependence = 1.5;
    double momentDependence = 1.1;  // the same over moments (all bands at one time as one)
    double metronomicWeight = 0.5;  // how much a code of evenly spaced onsets counts in the candidate stage
    // A code carried by more entries than this many times the mean is not looked up: it
    // tells nothing, and following it costs most of the work.
    double commonCodeFactor = 64.0;
    // Entries read per query at most, rarest codes first: as many as this many codes of
    // the catalog's mean commonness carry (a 30 s excerpt has about 1,100 codes, most of
    // them rarer), and never more than postingBudget. A query of the commonest codes then
    // costs a few real ones.
    double budgetCodes = 4000;
    size_t postingBudget = 1'000'000;
    // A song is named when the false names expected in this catalog are below 10^-this,
    double minSignificance = 4.5;
    // ... or below 10^-this when the song also holds this share of the query's codes at the
    // offset, and at least this many: a steady loop's onsets agree with every song of its
    // drum pattern, so the chance model discounts them, but its own song holds most of its
    // codes too, a song of that pattern seldom a third of them (docs/matching.md); a short
    // query's few codes agree with a song of its style more easily.
    double codeShareSignificance = 2.5;
    double minCodeShare = 0.3;
    int minSharedCodes = 20;
    // ... and when the count that did not decide reaches this: groups crowded into a few
    // moments (two songs sharing a few chords' rhythm in every band) are strong by group
    // and weak by moment, and a song's own agreement holds by both.
    double minOther = -2.0;
    // ... or when the song holds this share of the query's codes at the offset (and
    // minSharedCodes of them): crowded groups leave the rest of the query's codes
    // unmatched, while a steady loop's moments also agree at its own repeats, so that the
    // moment count gives its own song no weight.
    double otherWaiverShare = 0.5;
    // ... and when the next song is this much (in the same units) less significant.
    double minMargin = 1.0;
    size_t maxMatches = 3;
    // The bands the evidence is counted over (bit b: band b), each set one test: all of
    // them, and the lower five, up to 3.4 kHz (MatchVerifier).
    std::vector<uint8_t> bandSets = {0xFF, 0x1F};
    // A stretch or a set of bands hears the music when its onsets meet those of other bands
    // more than this many times as often as chance (QueryAnalysis): the band sets past the
    // first are tried only where the bands they leave out do not, and the spread condition
    // leaves a part out only where another part that does stays.
    double heardCoincidence = 4.0;
};

// One verified candidate, for measurement and for the service's explanation.
struct CandidateReport {
    int64_t id = 0;
    int offset = 0;         // song time minus query time, in code units
    double weight = 0;      // the candidate stage's weighted votes
    int votes = 0;          // the candidate stage's agreeing codes
    Evidence evidence;
    double trials = 0;      // songs and offsets the query could have met by chance
    // -log10 of the false names expected: of (trials x the chance of evidence this strong).
    // 4 means one query in ten thousand unlike any catalogued song would get this far.
    double significance = 0;
    double spreadSignificance = 0;  // -log10 of the chance with the strongest part of the query left out, at this song and offset
    double otherSignificance = 0;   // the same by the count that did not decide
};

class Matcher {
public:
    // Loads the catalog's index; later calls of identify pick up songs added or removed
    // since (by any process). The catalog must outlive the matcher.
    explicit Matcher(Catalog& catalog, MatcherTuning tuning = {});
    // Matches straight on a catalog that answers the lookups itself (a server database),
    // with nothing of it held here: several such front ends can share one catalog. The
    // source must allow calls from several threads and outlive the matcher.
    explicit Matcher(const MatchSource& source, MatcherTuning tuning = {});
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // At most a few matches, best first; empty when no song passes. Safe to call from
    // several threads at once.
    std::vector<Match> identify(const std::vector<FPCode>& query) const;
    // The verified candidates, most significant first, before any threshold.
    std::vector<CandidateReport> explain(const std::vector<FPCode>& query) const;

    // Catches up with the catalog now (identify does so by itself, at most a few times a
    // second).
    void refresh() const;
    size_t trackCount() const;

    // The stages on one view of a catalog, for any source.
    static std::vector<CandidateReport> rank(const MatchSource& source, const std::vector<FPCode>& query,
                                             const MatcherTuning& tuning, std::vector<TrackExcerpt>* excerpts = nullptr);
    static std::vector<Match> decide(const std::vector<CandidateReport>& reports,
                                     const std::vector<TrackExcerpt>& excerpts, const MatcherTuning& tuning);

private:
    std::unique_ptr<MemoryIndex> index;     // the embedded catalog's, kept in memory
    const MatchSource* direct = nullptr;    // or a catalog that answers lookups itself
    MatcherTuning tuning;

    std::vector<CandidateReport> rankNow(const std::vector<FPCode>& query, std::vector<TrackExcerpt>* excerpts) const;
};

}  // namespace kestrel
