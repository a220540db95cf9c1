#include "service/MatchVerifier.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "service/ChanceModel.h"
#include "service/Matcher.h"

namespace kestrel {
namespace {

constexpr double kSecondsPerUnit = 0.023;
constexpr double kLeastOnsetChance = 0.01;
constexpr size_t kShiftedShare = 20;  // the best twentieth of shifted offsets sets a floor

}  // namespace

// The song's onsets as the query's detector would have found them at one offset: those of
// the restart window that starts just before it.
class OnsetPresence {
public:
    OnsetPresence(const TrackExcerpt& song, int offset, int tolerance) : base(static_cast<int>(song.from)) {
        span = static_cast<int>(song.to) - base;
        if (span <= 0) return;
        const double start = std::max(0.0, offset * kSecondsPerUnit);
        const uint32_t window = static_cast<uint32_t>(start / song.windowSpacingSeconds);
        const bool fromSongStart = window == 0;
        for (auto& band : present) band.assign(static_cast<size_t>(span), 0);
        windowEnd = offset;  // song units, exclusive: beyond it the window has not looked
        for (const OnsetMark& mark : song.onsets) {
            const bool inWindow = mark.windowCount > 0 && mark.firstWindow <= window &&
                                  window < mark.firstWindow + mark.windowCount;
            if (!inWindow && !(fromSongStart && mark.inWholeSong)) continue;
            const int index = static_cast<int>(mark.time) - base;
            if (index < 0 || index >= span || mark.band >= 8) continue;
            // Marked within the tolerance either side, so that a lookup is one read.
            for (int d = -tolerance; d <= tolerance; ++d)
                if (index + d >= 0 && index + d < span) present[mark.band][static_cast<size_t>(index + d)] = 1;
            windowEnd = std::max(windowEnd, static_cast<int>(mark.time) + 1);
        }
    }

    // Whether the song has an onset of `band` within the tolerance of `songTime`; -1 when
    // the window does not reach that far.
    int found(unsigned int band, int songTime) const {
        if (span <= 0 || songTime >= windowEnd || songTime < 0) return -1;
        const int index = songTime - base;
        return index >= 0 && index < span && present[band][static_cast<size_t>(index)] ? 1 : 0;
    }

private:
    int base;
    int span = 0;
    int windowEnd = 0;
    std::array<std::vector<uint8_t>, 8> present;
};

Tally MatchVerifier::tally(const std::vector<int32_t>& unitOf, size_t units,
                           const std::vector<std::vector<int>>& agreesAt, const std::vector<double>& stay,
                           const std::vector<uint8_t>& eligible, const std::vector<uint8_t>& groupAgrees,
                           const std::vector<uint8_t>& beat) const {
    Tally result;
    const int reach = tuning.shiftLimit;
    const size_t width = static_cast<size_t>(2 * reach + 1);
    std::vector<double> unitStay(units, 1.0);
    std::vector<uint8_t> unitEligible(units, 0), unitAgrees(units, 0);
    std::vector<uint32_t> unitTime(units, 0);
    // A unit with a beat group is of the beat class: beat groups agree together at the
    // beat's offsets, so each class has its own floor.
    std::vector<uint8_t> unitBeat(units, 0);
    for (size_t g = 0; g < unitOf.size(); ++g)
        if (unitOf[g] >= 0 && beat[g]) unitBeat[static_cast<size_t>(unitOf[g])] = 1;
    std::array<std::vector<int>, 2> agreeingAt{std::vector<int>(width, 0), std::vector<int>(width, 0)};
    std::vector<int32_t> lastUnitAt(width, -1);
    for (size_t g = 0; g < unitOf.size(); ++g) {
        const int32_t unit = unitOf[g];
        if (unit < 0) continue;
        const size_t u = static_cast<size_t>(unit);
        unitTime[u] = query.groupTime()[g];
        unitAgrees[u] |= groupAgrees[g];
        if (eligible[g]) {
            unitStay[u] *= stay[g];
            unitEligible[u] = 1;
        }
        for (int index : agreesAt[g]) {
            if (lastUnitAt[static_cast<size_t>(index)] == unit) continue;
            lastUnitAt[static_cast<size_t>(index)] = unit;
            ++agreeingAt[unitBeat[u]][static_cast<size_t>(index)];
        }
    }
    result.agreeing = agreeingAt[0][static_cast<size_t>(reach)] + agreeingAt[1][static_cast<size_t>(reach)];
    // Each class's best twentieth of shifted offsets, and the most agreeing at one of them.
    std::array<std::vector<int>, 2> shifted;
    for (int shift = tuning.shiftGuard; shift <= reach; ++shift)
        for (int index : {reach + shift, reach - shift}) {
            const size_t i = static_cast<size_t>(index);
            shifted[0].push_back(agreeingAt[0][i]);
            shifted[1].push_back(agreeingAt[1][i]);
            result.shiftedAgreeing = std::max(result.shiftedAgreeing, agreeingAt[0][i] + agreeingAt[1][i]);
        }
    std::array<double, 2> classTop{0.0, 0.0};
    for (int c = 0; c < 2; ++c) {
        if (shifted[c].empty()) continue;
        std::sort(shifted[c].rbegin(), shifted[c].rend());
        const size_t top = std::max<size_t>(1, shifted[c].size() / kShiftedShare);
        for (size_t i = 0; i < top; ++i) classTop[c] += shifted[c][i];
        classTop[c] /= static_cast<double>(top);
    }
    result.shiftedTop = classTop[0] + classTop[1];

    // No less than the class's rate at the best shifted offsets, where a song that merely
    // shares the query's style or beat agrees as well (less one, what chance alone gives).
    std::vector<double> chances;
    std::vector<size_t> chanceUnits;
    std::array<int, 2> classUnits{0, 0};
    for (size_t u = 0; u < units; ++u) {
        if (!unitEligible[u]) continue;
        chances.push_back(1.0 - unitStay[u]);
        chanceUnits.push_back(u);
        ++classUnits[unitBeat[u]];
    }
    result.units = static_cast<int>(chances.size());
    std::array<double, 2> floor{0.0, 0.0};
    for (int c = 0; c < 2; ++c)
        if (classUnits[c] > 0) floor[c] = std::max(0.0, classTop[c] - 1.0) / classUnits[c];
    for (size_t i = 0; i < chances.size(); ++i) {
        chances[i] = std::max(chances[i], floor[unitBeat[chanceUnits[i]]]);
        result.expected += chances[i];
    }
    result.logChance = chance::logTailOfTrials(chances, result.agreeing);
    result.logChanceSpread = result.logChance;
    if (tuning.spreadParts > 1) {
        // A song agrees all through the query; a passage another song shares agrees in one
        // part of it. The evidence counts as what is left with any one part taken out.
        const int parts = tuning.spreadParts;
        const double length = static_cast<double>(query.lastTime()) + 1.0;
        // A part that heard only noise can neither agree nor disagree: a part is left out
        // only when another part that heard the music stays.
        for (int out = 0; out < parts; ++out) {
            bool another = false;
            for (int part = 0; part < parts; ++part) another |= part != out && heardParts[static_cast<size_t>(part)];
            if (!another) continue;
            std::vector<double> rest;
            int agreeing = 0;
            for (size_t i = 0; i < chances.size(); ++i) {
                const size_t u = chanceUnits[i];
                const int part = std::min(parts - 1, static_cast<int>(unitTime[u] * parts / length));
                if (part == out) continue;
                rest.push_back(chances[i]);
                agreeing += unitAgrees[u];
            }
            result.logChanceSpread = std::max(result.logChanceSpread, chance::logTailOfTrials(rest, agreeing));
        }
    }
    return result;
}

MatchVerifier::MatchVerifier(const QueryAnalysis& analysed, const std::vector<double>& densities,
                             const MatcherTuning& chosen)
    : query(analysed), density(densities), tuning(chosen) {
    byGroup.resize(query.entries().size());
    for (size_t e = 0; e < byGroup.size(); ++e) byGroup[e] = e;
    std::stable_sort(byGroup.begin(), byGroup.end(),
                     [&](size_t x, size_t y) { return query.groupOf()[x] < query.groupOf()[y]; });
    // What the query alone tells, before any song: where it heard the music. A band set past
    // the first is tried only where the bands it leaves out did not (so the tests to pay for
    // are known before any agreement is), and the spread condition's parts are marked.
    // A list without the generator's layout tells no bands apart: all of it counts as heard.
    const bool layout = query.hasLayout();
    for (size_t set = 0; set < tuning.bandSets.size(); ++set)
        if (set == 0 || (layout && query.coincidenceOutside(tuning.bandSets[set]) <= tuning.heardCoincidence))
            triedSets.push_back(set);
    const int parts = std::max(1, tuning.spreadParts);
    const double length = static_cast<double>(query.lastTime()) + 1.0;
    for (int part = 0; part < parts; ++part)
        heardParts.push_back(!layout || query.coincidenceWithin(static_cast<uint32_t>(part * length / parts),
                                                                static_cast<uint32_t>((part + 1) * length / parts)) >
                                            tuning.heardCoincidence);
}

ExcerptRequest MatchVerifier::request(int64_t trackId, int offset) const {
    const int reach = tuning.shiftLimit + std::max(tuning.tolerance, tuning.onsetTolerance);
    const int from = std::max(0, offset - reach);
    const int to = std::max(from, offset + static_cast<int>(query.lastTime()) + reach + 1);
    return {trackId, static_cast<uint32_t>(from), static_cast<uint32_t>(to)};
}

Evidence MatchVerifier::verify(const TrackExcerpt& song, int offset) const {
    Agreement found;
    Evidence& evidence = found.evidence;
    const auto& entries = query.entries();
    const int tol = tuning.tolerance;
    const int reach = tuning.shiftLimit;
    const int width = 2 * reach + 1;

    // Where each onset group agrees, at every offset within reach of the proposed one: a
    // group agrees when any of its codes is in the song there, within the tolerance.
    std::vector<std::vector<int>>& agreesAt = found.agreesAt;
    agreesAt.assign(query.groupCount(), {});
    std::vector<int64_t> lastGroupAt(static_cast<size_t>(width), -1);
    std::vector<uint32_t> awayCount(entries.size(), 0);
    const auto songTimes = [&song](uint32_t code) {
        return std::equal_range(song.entries.begin(), song.entries.end(), IndexEntry{code, 0},
                                [](const IndexEntry& x, const IndexEntry& y) { return x.code < y.code; });
    };
    for (size_t e : byGroup) {
        const uint32_t group = query.groupOf()[e];
        const int queryTime = static_cast<int>(entries[e].time);
        const auto [first, last] = songTimes(entries[e].code);
        bool here = false;
        for (auto it = first; it != last; ++it) {
            const int at = static_cast<int>(it->time) - queryTime;  // this occurrence's offset
            if (std::abs(at - offset) > 2 * tol) ++awayCount[e];
            here |= std::abs(at - offset) <= tol;
            for (int d = -tol; d <= tol; ++d) {
                const int index = at + d - offset + reach;
                if (index < 0 || index >= width || lastGroupAt[static_cast<size_t>(index)] == group) continue;
                lastGroupAt[static_cast<size_t>(index)] = group;
                agreesAt[group].push_back(index);
            }
        }
        evidence.codesAgreeing += here;
    }
    evidence.codeShare = static_cast<double>(evidence.codesAgreeing) / static_cast<double>(std::max<size_t>(1, entries.size()));

    // A group that agrees with the song at many shifted offsets too, as the onsets of a
    // steady beat do, says little about this offset or this song: a song that only shares
    // the query's beat agrees on such groups at every beat. Beat groups are counted as a
    // class of their own, against the rate at which they agree at the beat's offsets.
    const int shifts = 2 * (reach - tuning.shiftGuard + 1);
    std::vector<uint8_t>& beat = found.beat;
    std::vector<uint8_t>& groupAgrees = found.groupAgrees;
    std::vector<double> shiftedRate(query.groupCount(), 0.0);
    beat.assign(query.groupCount(), 0);
    groupAgrees.assign(query.groupCount(), 0);
    for (size_t g = 0; g < agreesAt.size(); ++g) {
        int shiftedHits = 0;
        for (int index : agreesAt[g]) {
            if (index == reach) groupAgrees[g] = 1;
            if (std::abs(index - reach) >= tuning.shiftGuard) ++shiftedHits;
        }
        if (shifts > 0 && shiftedHits > tuning.beatShare * shifts) {
            ++evidence.beatGroups;
            beat[g] = 1;
            shiftedRate[g] = static_cast<double>(shiftedHits) / shifts;
        }
    }

    // Each group's chance to agree with a song it has nothing to do with: its codes'
    // density in the catalog, or in this song around here if the song repeats them.
    const double span = std::max(1.0, static_cast<double>(song.to) - static_cast<double>(song.from));
    std::vector<double>& stay = found.stay;
    std::vector<uint8_t>& eligible = found.eligible;
    stay.assign(query.groupCount(), 1.0);
    eligible.assign(query.groupCount(), 0);
    for (size_t e = 0; e < entries.size(); ++e) {
        const uint32_t group = query.groupOf()[e];
        const int songTime = static_cast<int>(entries[e].time) + offset;
        if (songTime < 0 || songTime >= static_cast<int>(song.lengthUnits)) continue;
        const double local = static_cast<double>(awayCount[e]) / span;
        const double q = std::min(1.0, (2 * tol + 1) * std::max(density[e], local));
        stay[group] *= 1.0 - q;
        eligible[group] = 1;
    }
    for (size_t g = 0; g < stay.size(); ++g) stay[g] = std::min(stay[g], 1.0 - shiftedRate[g]);

    // Noise drowns a song's upper bands first (music's power falls with frequency), and a
    // phone's band ends below them: the evidence is also counted over the lower bands
    // alone, and the set that makes the agreement less likely decides, each set one more
    // test to pay for.
    const OnsetPresence presence(song, offset, tuning.onsetTolerance);
    Evidence best;
    for (size_t set : triedSets) {
        Evidence weighed = weigh(found, presence, offset, tuning.bandSets[set], static_cast<double>(triedSets.size()));
        weighed.bandSet = static_cast<int>(set);
        if (set == 0 || weighed.logChance < best.logChance) best = weighed;
    }
    return best;
}

Evidence MatchVerifier::weigh(const Agreement& agreement, const OnsetPresence& presence, int offset, uint8_t bands,
                              double bandTests) const {
    Evidence evidence = agreement.evidence;
    const auto& entries = query.entries();
    const int reach = tuning.shiftLimit;
    const auto& agreesAt = agreement.agreesAt;
    const auto& stay = agreement.stay;
    const auto& eligible = agreement.eligible;
    const auto& groupAgrees = agreement.groupAgrees;
    std::vector<uint8_t> counted(query.groupCount(), 0);
    for (size_t g = 0; g < counted.size(); ++g) counted[g] = bands >> query.groupBand()[g] & 1;

    // The agreement counted twice: by onset group, and by moment, where the groups of all
    // bands at one time are one (a broad onset shows in many bands at once, and two songs
    // that share a chord's rhythm agree in all of them together).
    std::vector<int32_t> perGroup(query.groupCount(), -1), perMoment(query.groupCount(), -1);
    int32_t groupUnits = 0, momentUnits = 0;
    int64_t lastMomentTime = -1;
    for (size_t g = 0; g < counted.size(); ++g) {
        if (!counted[g]) continue;
        perGroup[g] = groupUnits++;
        const int64_t time = query.groupTime()[g];
        if (time != lastMomentTime) ++momentUnits;
        perMoment[g] = momentUnits - 1;
        lastMomentTime = time;
    }
    const Tally groups = tally(perGroup, static_cast<size_t>(groupUnits), agreesAt, stay, eligible, groupAgrees, agreement.beat);
    const Tally moments = tally(perMoment, static_cast<size_t>(momentUnits), agreesAt, stay, eligible, groupAgrees, agreement.beat);
    evidence.groups = groups.units;
    evidence.agreeing = groups.agreeing;
    evidence.shiftedAgreeing = groups.shiftedAgreeing;
    evidence.shiftedTop = groups.shiftedTop;
    evidence.expectedAgreeing = groups.expected;
    evidence.logChanceCodes = groups.logChance;
    evidence.logChanceSpread = groups.logChanceSpread;
    evidence.moments = moments.units;
    evidence.momentsAgreeing = moments.agreeing;
    evidence.logChanceMoments = moments.logChance;
    evidence.logChanceMomentsSpread = moments.logChanceSpread;

    // Onsets outside agreeing groups are evidence of their own; their chance is the best
    // rate the song gives at offsets shifted away, where a shared beat shows too.
    if (query.hasLayout()) {
        const auto& bandOnsets = query.onsets();
        // The times of agreeing groups: their onsets already count through the codes.
        std::vector<uint32_t> agreeingTimes;
        for (size_t e = 0; e < entries.size(); ++e)
            if (groupAgrees[query.groupOf()[e]]) agreeingTimes.push_back(entries[e].time);
        std::sort(agreeingTimes.begin(), agreeingTimes.end());
        for (unsigned int b = 0; b < 8; ++b) {
            if (!(bands >> b & 1)) continue;
            for (uint32_t time : bandOnsets[b]) {
                if (std::binary_search(agreeingTimes.begin(), agreeingTimes.end(), time)) continue;
                const int hit = presence.found(b, static_cast<int>(time) + offset);
                if (hit < 0) continue;
                ++evidence.onsets;
                evidence.onsetsMatched += hit;
            }
        }
        double best = 0;
        for (int shift = -reach; shift <= reach; ++shift) {
            if (std::abs(shift) < tuning.shiftGuard) continue;
            int found = 0, covered = 0;
            for (unsigned int b = 0; b < 8; ++b) {
                if (!(bands >> b & 1)) continue;
                for (uint32_t time : bandOnsets[b]) {
                    const int hit = presence.found(b, static_cast<int>(time) + offset + shift);
                    if (hit < 0) continue;
                    ++covered;
                    found += hit;
                }
            }
            if (covered >= 10) best = std::max(best, static_cast<double>(found) / covered);
        }
        evidence.onsetChance = std::max(best, kLeastOnsetChance);
        if (evidence.onsets > 0)
            evidence.logChanceOnsets = chance::logBinomialTail(evidence.onsets, evidence.onsetChance, evidence.onsetsMatched);
    }
    // Neighbouring onset groups of one song are not independent: measured on songs not in
    // the catalog, the chance multiplied out over groups is this power too small; over
    // moments, where bands no longer count apart, far less so. The onsets' own tail is counted per band, as groups are,
    // and keeps the groups' power in both. The count that makes the agreement less likely
    // decides, at the price of two tests (for each band set), and the spread condition
    // reads that same count.
    const auto withOnsets = [&](double codes, double onsets) {
        return onsets < 0.0 ? chance::logProductOfTwo(codes + onsets) : codes;
    };
    const double onsets = evidence.logChanceOnsets;
    const double byGroups = withOnsets(evidence.logChanceCodes, onsets) / tuning.dependence;
    const double byMoments =
        withOnsets(evidence.logChanceMoments, onsets / tuning.dependence) / tuning.momentDependence;
    const bool groupsDecide = byGroups <= byMoments;
    const double price = std::log(2.0 * bandTests);
    evidence.logChance = std::min(byGroups, byMoments) + price;
    evidence.logChanceOther = std::max(byGroups, byMoments) + price;
    evidence.logChanceSpreadAll =
        (groupsDecide ? withOnsets(evidence.logChanceSpread, onsets) / tuning.dependence
                      : withOnsets(evidence.logChanceMomentsSpread, onsets / tuning.dependence) /
                            tuning.momentDependence) +
        price;
    return evidence;
}

}  // namespace kestrel
