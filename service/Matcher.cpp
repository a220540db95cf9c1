#include "service/Matcher.h"

#include <algorithm>
#include <cmath>

#include "service/MemoryIndex.h"
#include "service/OffsetSearch.h"
#include "service/QueryAnalysis.h"

namespace kestrel {
namespace {

constexpr uint32_t kCodeSpace = 1u << 20;
constexpr double kSecondsPerUnit = 0.023;

// Codes whose gaps stand in a plain ratio (1:1, 1:2, 2:1, 1:3, 3:1, within a unit): any
// song with a steady beat of that tempo has them, so they say little about which song.
constexpr int kMetronomicReach = 100;  // beat gaps up to 2.3 s

std::vector<bool> markMetronomicCodes() {
    static constexpr int kRatios[5][2] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}};
    std::vector<bool> marked(kCodeSpace, false);
    for (unsigned int band = 0; band < 8; ++band)
        for (int beat = 1; beat <= kMetronomicReach; ++beat)
            for (const auto& ratio : kRatios)
                for (int d1 = -1; d1 <= 1; ++d1)
                    for (int d2 = -1; d2 <= 1; ++d2) {
                        const int q1 = beat * ratio[0] + d1, q2 = beat * ratio[1] + d2;
                        if (q1 <= 0 || q2 <= 0) continue;
                        const int code = Fingerprint::hashGaps(static_cast<unsigned>(q1), static_cast<unsigned>(q2), band);
                        marked[static_cast<uint32_t>(code) & (kCodeSpace - 1)] = true;
                    }
    return marked;
}

const std::vector<bool>& metronomicCodes() {
    static const std::vector<bool> table = markMetronomicCodes();
    return table;
}

// Rarity in the catalog decides both how much a code counts when proposing songs and how
// likely it is to agree by chance.
struct CodeWeights {
    std::vector<float> weights;   // the candidate stage's, parallel to the query's entries
    std::vector<double> density;  // the chance a random song position carries the code
    double meanListLength = 1;
};

CodeWeights weighCodes(const QueryAnalysis& query, const MatchSource::QueryStart& begun, const MatcherTuning& tuning) {
    const auto& entries = query.entries();
    CodeWeights found;
    found.meanListLength = std::max(1.0, static_cast<double>(begun.totals.postings) / kCodeSpace);
    const double commonLimit = std::max(256.0, tuning.commonCodeFactor * found.meanListLength);
    const double units = std::max(1.0, begun.totals.units);
    found.weights.assign(entries.size(), 0.0f);
    found.density.assign(entries.size(), 0.0);
    const auto& metronomic = metronomicCodes();
    for (size_t e = 0; e < entries.size(); ++e) {
        const uint32_t count = begun.counts[e];
        found.density[e] = static_cast<double>(count) / units;
        if (count == 0 || count > commonLimit) continue;
        found.weights[e] = static_cast<float>(std::log1p(4.0 * found.meanListLength / count));
        if (metronomic[entries[e].code & (kCodeSpace - 1)]) found.weights[e] *= static_cast<float>(tuning.metronomicWeight);
    }
    return found;
}

// The candidates verified so far, each with the excerpt it was verified on.
class Verified {
public:
    Verified(const MatchVerifier& matchVerifier, double allTrials) : verifier(matchVerifier), trials(allTrials) {}

    void add(const Candidate& candidate, TrackExcerpt&& excerpt) {
        CandidateReport report;
        report.id = candidate.trackId;
        report.offset = candidate.offset;
        report.weight = candidate.weight;
        report.votes = candidate.votes;
        report.evidence = verifier.verify(excerpt, candidate.offset);
        report.trials = trials;
        report.significance = significanceOf(report.evidence.logChance);
        // The spread condition asks of this one song and offset only, so it pays for no
        // trials: with the strongest part out, how unlikely the rest's agreement is here.
        report.spreadSignificance = -report.evidence.logChanceSpreadAll / std::log(10.0);
        report.otherSignificance = significanceOf(report.evidence.logChanceOther);
        reports.push_back(report);
        kept.push_back(std::move(excerpt));
    }
    bool anyReaches(double significance) const {
        return std::any_of(reports.begin(), reports.end(),
                           [&](const CandidateReport& report) { return report.significance >= significance; });
    }
    bool has(int64_t id, int offset, int within) const {
        return std::any_of(reports.begin(), reports.end(), [&](const CandidateReport& report) {
            return report.id == id && std::abs(report.offset - offset) <= within;
        });
    }
    const std::vector<TrackExcerpt>& excerpts() const { return kept; }

    // Most significant first; a song verified at two offsets counts at its better one.
    std::vector<CandidateReport> ranked() const {
        std::vector<CandidateReport> sorted;
        for (size_t i : rankedOrder()) sorted.push_back(reports[i]);
        return sorted;
    }
    // The same, handing over the excerpts in that order.
    std::vector<CandidateReport> ranked(std::vector<TrackExcerpt>* excerptsOut) {
        std::vector<CandidateReport> sorted;
        std::vector<TrackExcerpt> sortedExcerpts;
        for (size_t i : rankedOrder()) {
            sorted.push_back(reports[i]);
            sortedExcerpts.push_back(std::move(kept[i]));
        }
        if (excerptsOut) *excerptsOut = std::move(sortedExcerpts);
        return sorted;
    }

private:
    std::vector<size_t> rankedOrder() const {
        std::vector<size_t> order(reports.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return reports[x].significance > reports[y].significance; });
        std::vector<size_t> best;
        std::vector<int64_t> seen;
        for (size_t i : order) {
            if (std::find(seen.begin(), seen.end(), reports[i].id) != seen.end()) continue;
            seen.push_back(reports[i].id);
            best.push_back(i);
        }
        return best;
    }
    // -log10 of the false names expected over the trials at this chance.
    double significanceOf(double logChance) const { return -(std::log(trials) + logChance) / std::log(10.0); }

    const MatchVerifier& verifier;
    double trials;
    std::vector<CandidateReport> reports;
    std::vector<TrackExcerpt> kept;
};

// Whether the `i`-th of reports ranked most significant first is named, those before it being so.
bool isNamed(const std::vector<CandidateReport>& reports, size_t i, const MatcherTuning& tuning) {
    const CandidateReport& report = reports[i];
    const auto holdsShare = [&](double share) {
        return report.evidence.codeShare >= share && report.evidence.codesAgreeing >= tuning.minSharedCodes;
    };
    const bool significant = report.significance >= tuning.minSignificance ||
                             (report.significance >= tuning.codeShareSignificance && holdsShare(tuning.minCodeShare));
    const bool spread = report.spreadSignificance >= tuning.minSpread;
    const bool other = report.otherSignificance >= tuning.minOther || holdsShare(tuning.otherWaiverShare);
    if (!significant || !spread || !other) return false;
    // The best must clearly lead the next song, or nothing is sure.
    return i > 0 || reports.size() < 2 || report.significance - reports[1].significance >= tuning.minMargin;
}

bool namesOne(const std::vector<CandidateReport>& ranked, const MatcherTuning& tuning) {
    return !ranked.empty() && isNamed(ranked, 0, tuning);
}

// A candidate stage that finds songs better than their offsets (keys that noise breaks more
// often than single codes) may propose the right song where one stray key agreed. While
// nothing is sure, the first songs proposed are searched whole for the offset their codes
// agree on best; every offset of every song is already in the trials.
void searchWholeSongs(const MatchSource& source, const QueryAnalysis& query, const std::vector<float>& weights,
                      const std::vector<uint32_t>& wanted, const MatchVerifier& verifier, const MatcherTuning& tuning,
                      Verified& verified) {
    if (tuning.wholeSongSearches == 0 || !source.offsetsApproximate() || verified.anyReaches(tuning.minSignificance))
        return;
    std::vector<ExcerptRequest> whole;
    for (const TrackExcerpt& excerpt : verified.excerpts()) {
        if (whole.size() >= tuning.wholeSongSearches) break;
        if (std::none_of(whole.begin(), whole.end(), [&](const ExcerptRequest& r) { return r.trackId == excerpt.info.id; }))
            whole.push_back({excerpt.info.id, 0, excerpt.lengthUnits + 1});
    }
    const std::vector<TrackExcerpt> songs = source.excerpts(whole, wanted);
    const OffsetSearch search(query, weights, tuning.tolerance);
    for (const TrackExcerpt& song : songs) {
        const std::optional<Candidate> best = search.best(song);
        if (best && !verified.has(best->trackId, best->offset, 2 * tuning.tolerance))
            verified.add(*best, OffsetSearch::slice(song, verifier.request(best->trackId, best->offset)));
    }
}

}  // namespace

std::vector<CandidateReport> Matcher::rank(const MatchSource& source, const std::vector<FPCode>& codes,
                                           const MatcherTuning& tuning, std::vector<TrackExcerpt>* excerptsOut) {
    const QueryAnalysis query(codes);
    if (query.entries().empty()) return {};
    std::vector<uint32_t> queryCodes(query.entries().size());
    for (size_t e = 0; e < queryCodes.size(); ++e) queryCodes[e] = query.entries()[e].code;
    const MatchSource::QueryStart begun = source.start(query, queryCodes);
    if (begun.totals.tracks == 0) return {};
    const CodeWeights weighed = weighCodes(query, begun, tuning);

    // Candidates: songs and offsets many of the query's codes agree on, rarest codes first.
    const size_t budget = std::min(tuning.postingBudget,
                                   static_cast<size_t>(std::max(20'000.0, tuning.budgetCodes * weighed.meanListLength)));
    const std::vector<Candidate> candidates =
        source.candidatesFrom(begun, query, weighed.weights, tuning.candidates, budget);
    if (candidates.empty()) return {};

    // Verification of each on the song's own data around its offset: the first few in one
    // read, the rest in another only when none of those is named.
    const MatchVerifier verifier(query, weighed.density, tuning);
    std::vector<uint32_t> wanted = queryCodes;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // Every song and offset the query could have been laid against.
    const double trials = std::max(1.0, begun.totals.units) + static_cast<double>(begun.totals.tracks) * (query.lastTime() + 1.0);
    Verified verified(verifier, trials);
    auto verify = [&](size_t from, size_t to) {
        std::vector<ExcerptRequest> requests;
        for (size_t c = from; c < to; ++c) requests.push_back(verifier.request(candidates[c].trackId, candidates[c].offset));
        std::vector<TrackExcerpt> excerpts = source.excerpts(requests, wanted);
        for (size_t c = from; c < to; ++c)
            if (excerpts[c - from].found) verified.add(candidates[c], std::move(excerpts[c - from]));
    };
    const size_t first = tuning.firstVerified == 0 ? candidates.size() : std::min(tuning.firstVerified, candidates.size());
    verify(0, first);
    if (first < candidates.size() && !namesOne(verified.ranked(), tuning)) verify(first, candidates.size());
    searchWholeSongs(source, query, weighed.weights, wanted, verifier, tuning, verified);
    return verified.ranked(excerptsOut);
}

std::vector<Match> Matcher::decide(const std::vector<CandidateReport>& reports, const std::vector<TrackExcerpt>& excerpts,
                                   const MatcherTuning& tuning) {
    std::vector<Match> matches;
    for (size_t i = 0; i < reports.size() && matches.size() < tuning.maxMatches; ++i) {
        if (!isNamed(reports, i, tuning)) break;
        const CandidateReport& report = reports[i];
        const TrackInfo& info = excerpts[i].info;
        matches.push_back({info.id, info.artist, info.title, report.significance,
                           std::max(0, report.offset) * kSecondsPerUnit});
    }
    return matches;
}

Matcher::Matcher(Catalog& catalog, MatcherTuning chosen)
    : index(std::make_unique<MemoryIndex>(catalog)), tuning(chosen) {}
Matcher::Matcher(const MatchSource& source, MatcherTuning chosen) : direct(&source), tuning(chosen) {}
Matcher::~Matcher() = default;

void Matcher::refresh() const {
    if (index) index->refresh();
}

size_t Matcher::trackCount() const { return index ? index->trackCount() : direct->totals().tracks; }

std::vector<CandidateReport> Matcher::rankNow(const std::vector<FPCode>& query,
                                              std::vector<TrackExcerpt>* excerpts) const {
    if (!index) return rank(*direct, query, tuning, excerpts);
    index->refreshIfDue();
    // One snapshot for every stage of this query.
    const std::shared_ptr<const MatchSource> snapshot = index->snapshot();
    return rank(*snapshot, query, tuning, excerpts);
}

std::vector<CandidateReport> Matcher::explain(const std::vector<FPCode>& query) const { return rankNow(query, nullptr); }

std::vector<Match> Matcher::identify(const std::vector<FPCode>& query) const {
    std::vector<TrackExcerpt> excerpts;
    const std::vector<CandidateReport> reports = rankNow(query, &excerpts);
    return decide(reports, excerpts, tuning);
}

}  // namespace kestrel
