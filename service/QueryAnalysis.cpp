/*
 * Filters, sorts and de-duplicates a query's codes, then recovers from their order in the list
 * which band and onset each came from. The constructor must call findLayout before formGroups,
 * because formGroups reads layoutFound and the per-code bands that findLayout fills in. A list
 * without the expected layout still gets entries and groups, grouped by time alone, but no onsets.
 * The two coincidence measures work later on the per-band onset times and return 0 without a
 * layout.
 */
#include "service/QueryAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrel {
namespace {

// Built once, on first use. The index is the band, so placeholderBand can search the table to turn
// a code back into its band.
const std::array<int, 8>& placeholders() {
    static const std::array<int, 8> codes = [] {
        std::array<int, 8> result{};
        for (unsigned int b = 0; b < 8; ++b) result[b] = Fingerprint::hashGaps(0, 0, b);
        return result;
    }();
    return codes;
}

// Returns -1 for an ordinary code, which both the entry filter and findLayout's closing test rely
// on.
int placeholderBand(int code) {
    const auto& codes = placeholders();
    for (unsigned int b = 0; b < 8; ++b)
        if (codes[b] == code) return static_cast<int>(b);
    return -1;
}

}  // namespace

int QueryAnalysis::placeholderCode(unsigned int band) { return placeholders()[band & 7]; }

QueryAnalysis::QueryAnalysis(const std::vector<FPCode>& codes) {
    uniqueEntries.reserve(codes.size());
    for (const FPCode& code : codes) {
        if (placeholderBand(code.code) >= 0 || code.frame > kLatestTime) continue;
        // formGroups masks codes to the same 20 bits when it builds its lookup keys; the two masks
        // must stay equal or entries lose their bands.
        uniqueEntries.push_back({static_cast<uint32_t>(code.code) & 0xFFFFFu, code.frame});
    }
    // Equal pairs must be neighbours for std::unique below to remove them.
    std::sort(uniqueEntries.begin(), uniqueEntries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.code != y.code ? x.code < y.code : x.time < y.time;
    });
    uniqueEntries.erase(std::unique(uniqueEntries.begin(), uniqueEntries.end()), uniqueEntries.end());
    if (uniqueEntries.size() > kMostEntries) {
        // Far more than any excerpt gives: keep the earliest.
        std::stable_sort(uniqueEntries.begin(), uniqueEntries.end(),
                         [](const IndexEntry& x, const IndexEntry& y) { return x.time < y.time; });
        // Where the cut falls among entries of one time, the lower codes stay, because the stable
        // sort kept the code order within each time.
        uniqueEntries.resize(kMostEntries);
        std::sort(uniqueEntries.begin(), uniqueEntries.end(), [](const IndexEntry& x, const IndexEntry& y) {
            return x.code != y.code ? x.code < y.code : x.time < y.time;
        });
    }

    std::vector<int> bandOfCode;
    findLayout(codes, bandOfCode);
    formGroups(codes, bandOfCode);
}

// Marks every time within one unit of an onset in the chosen bands, then compares the share of the
// other bands' onsets that hit a mark with the share of the span that is marked. If 10 of 20
// outside onsets hit and a quarter of the span is marked, the result is 0.5 / 0.25 = 2.
double QueryAnalysis::coincidenceOutside(uint8_t bands) const {
    constexpr size_t kFewestOnsets = 5;
    if (!layoutFound) return 0.0;
    const size_t span = static_cast<size_t>(latest) + 2;
    std::vector<uint8_t> near(span, 0);
    for (unsigned int b = 0; b < 8; ++b) {
        if (!(bands >> b & 1)) continue;
        for (uint32_t time : bandOnsets[b])
            for (size_t t = time > 0 ? time - 1 : 0; t <= time + 1 && t < span; ++t) near[t] = 1;
    }
    const double covered = static_cast<double>(std::count(near.begin(), near.end(), 1)) / static_cast<double>(span);
    size_t outside = 0, together = 0;
    for (unsigned int b = 0; b < 8; ++b) {
        if (bands >> b & 1) continue;
        for (uint32_t time : bandOnsets[b]) {
            ++outside;
            // latest comes from the kept entries, which are capped in number while onsets are not,
            // so an onset can lie past the span; it then counts as a miss.
            together += time < span && near[time];
        }
    }
    if (outside < kFewestOnsets || covered <= 0.0) return 0.0;
    return static_cast<double>(together) / static_cast<double>(outside) / covered;
}

double QueryAnalysis::coincidenceWithin(uint32_t from, uint32_t to) const {
    // Too few onsets to tell noise from music: heard, as far as anyone can say.
    constexpr size_t kFewestOnsets = 8;
    if (!layoutFound || to <= from) return 0.0;
    const size_t span = static_cast<size_t>(to - from) + 2;
    std::array<std::vector<uint8_t>, 8> near;
    for (unsigned int b = 0; b < 8; ++b) {
        near[b].assign(span, 0);
        for (uint32_t time : bandOnsets[b]) {
            // Onsets outside [from, to) mark nothing, not even the slot just inside the edge.
            if (time < from || time >= to) continue;
            const size_t at = time - from;
            for (size_t t = at > 0 ? at - 1 : 0; t <= at + 1 && t < span; ++t) near[b][t] = 1;
        }
    }
    double together = 0, chance = 0;
    size_t onsets = 0;
    for (unsigned int b = 0; b < 8; ++b) {
        // Where the other bands have an onset within a unit.
        std::vector<uint8_t> others(span, 0);
        // A band is left out of its own mask; otherwise each onset would meet itself and every one
        // would count as together.
        for (unsigned int o = 0; o < 8; ++o)
            if (o != b)
                for (size_t t = 0; t < span; ++t) others[t] |= near[o][t];
        const double covered = static_cast<double>(std::count(others.begin(), others.end(), 1)) / static_cast<double>(span);
        for (uint32_t time : bandOnsets[b]) {
            if (time < from || time >= to) continue;
            ++onsets;
            together += others[time - from];
            // Each onset adds its band's chance of a hit: 40 onsets at 0.25 make 10 expected, so
            // 20 actual hits give 2.
            chance += covered;
        }
    }
    // chance is also 0 when a single band holds all the onsets, so this guards the division as
    // well.
    if (onsets < kFewestOnsets || chance <= 0.0) return HUGE_VAL;
    return together / chance;
}

void QueryAnalysis::formGroups(const std::vector<FPCode>& codes, const std::vector<int>& bandOfCode) {
    // (code, time) -> band, from the list itself; the first occurrence decides.
    std::vector<std::pair<uint64_t, int>> bands;
    if (layoutFound) {
        bands.reserve(codes.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            // Code above, time in the low 32 bits: one integer comparison orders by code, then
            // time. The search key below must be packed the same way.
            const uint64_t key = uint64_t{static_cast<uint32_t>(codes[i].code) & 0xFFFFFu} << 32 | codes[i].frame;
            bands.push_back({key, bandOfCode[i]});
        }
        // Stable, so the earliest of several equal keys stays first, which is where lower_bound
        // lands.
        std::stable_sort(bands.begin(), bands.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    std::vector<uint64_t> keys(uniqueEntries.size());
    for (size_t e = 0; e < uniqueEntries.size(); ++e) {
        const IndexEntry& entry = uniqueEntries[e];
        latest = std::max(latest, entry.time);
        int band = 0;
        if (layoutFound) {
            const uint64_t key = uint64_t{entry.code} << 32 | entry.time;
            const auto found = std::lower_bound(bands.begin(), bands.end(), key,
                                                [](const auto& item, uint64_t k) { return item.first < k; });
            if (found != bands.end() && found->first == key) band = found->second;
        }
        // Time 100 in band 5 packs to 100 * 8 + 5 = 805, and 805 >> 3 and 805 & 7 give them back.
        // Sorting these keys numbers the groups by time, then band.
        keys[e] = uint64_t{entry.time} << 3 | static_cast<uint64_t>(band);
    }
    // keys stays in entry order, while the sorted copy supplies the group numbers.
    std::vector<uint64_t> distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    groups = distinct.size();
    for (uint64_t key : distinct) {
        timeOfGroup.push_back(static_cast<uint32_t>(key >> 3));
        bandOfGroup.push_back(static_cast<uint8_t>(key & 7));
    }
    entryGroups.resize(keys.size());
    for (size_t e = 0; e < keys.size(); ++e)
        entryGroups[e] = static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), keys[e]) - distinct.begin());
}

// Members and bandOfCode are written only after the whole list has passed, so each early return
// leaves the layout unknown and no partial onsets behind.
void QueryAnalysis::findLayout(const std::vector<FPCode>& codes, std::vector<int>& bandOfCode) {
    // Groups of six; a group whose last five codes are all one band's placeholder closes
    // that band, and every group since the previous close belongs to it.
    if (codes.empty() || codes.size() % 6 != 0) return;
    std::vector<int> codeBands(codes.size(), 0);
    size_t pendingFrom = 0;
    std::array<std::vector<uint32_t>, 8> found;
    std::vector<uint32_t> pending;
    int previousBand = -1;
    for (size_t g = 0; g < codes.size(); g += 6) {
        pending.push_back(codes[g].frame);
        const int band = placeholderBand(codes[g + 1].code);
        bool closes = band >= 0;
        for (size_t k = 2; closes && k < 6; ++k) closes = codes[g + k].code == codes[g + 1].code;
        // Only the first code's frame is recorded as the onset, so the other five must agree with
        // it.
        for (size_t k = 0; k < 6; ++k)
            if (codes[g + k].frame != codes[g].frame) return;
        if (!closes) continue;
        // Bands must close in rising order, but may be skipped: one without any groups never
        // closes.
        if (band <= previousBand || pending.size() < 1) return;
        found[static_cast<size_t>(band)] = pending;
        pending.clear();
        std::fill(codeBands.begin() + static_cast<std::ptrdiff_t>(pendingFrom),
                  codeBands.begin() + static_cast<std::ptrdiff_t>(g + 6), band);
        pendingFrom = g + 6;
        previousBand = band;
    }
    // Groups after the last close would have no band.
    if (!pending.empty()) return;
    for (auto& times : found) {
        for (size_t i = 1; i < times.size(); ++i)
            if (times[i] < times[i - 1]) return;
        times.erase(std::unique(times.begin(), times.end()), times.end());
        // Cut only after the order check, since the binary search needs ascending times.
        times.erase(std::upper_bound(times.begin(), times.end(), kLatestTime), times.end());
    }
    bandOnsets = std::move(found);
    layoutFound = true;
    bandOfCode = std::move(codeBands);
    for (unsigned int b = 0; b < 8; ++b) {
        for (uint32_t time : bandOnsets[b]) {
            int bands = 0;
            for (const auto& other : bandOnsets) {
                // Finds the first onset at time - 1 or later, which is near only if it is at most
                // time + 1. The test for 0 keeps the unsigned subtraction from wrapping.
                const auto near = std::lower_bound(other.begin(), other.end(), time > 0 ? time - 1 : 0);
                if (near != other.end() && *near <= time + 1) ++bands;
            }
            // The onset's own band is counted too: onsets at 40, 41 and 40 in three bands weigh
            // 1/3 each, a lone one 1.
            bandWeights[b].push_back(1.0f / static_cast<float>(std::max(bands, 1)));
        }
    }
}

size_t QueryAnalysis::onsetCount() const {
    size_t total = 0;
    for (const auto& times : bandOnsets) total += times.size();
    return total;
}

}  // namespace kestrel
