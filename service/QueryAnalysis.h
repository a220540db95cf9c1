#pragma once
// Reads what a query's code list gives away besides its codes. The generator writes its
// codes band by band (0 to 7), six per first onset, and every band's last group ends in
// five codes of the gap pair (0, 0), which are the same in every song; so the band of
// each code, and the onset times of each band, can be recovered from the list alone.
#include <array>
#include <cstdint>
#include <vector>

#include "codegen/Fingerprint.h"
#include "service/Catalog.h"

namespace kestrel {

class QueryAnalysis {
public:
    // A client sends at most 30 seconds; codes timed later than this are not looked at,
    // and no more than this many pairs are, so that no query can make the matching slow.
    static constexpr uint32_t kLatestTime = 2609;  // 60 s in code units
    static constexpr size_t kMostEntries = 4000;  // a 30 s excerpt gives at most about 1,100

    explicit QueryAnalysis(const std::vector<FPCode>& codes);

    // Unique (code, time) pairs, without the placeholder codes of the pair (0, 0).
    const std::vector<IndexEntry>& entries() const { return uniqueEntries; }
    // Onset times per band, in code units from the query's start, ascending.
    const std::array<std::vector<uint32_t>, 8>& onsets() const { return bandOnsets; }
    // False when the list does not have the generator's layout; onsets() is empty then.
    bool hasLayout() const { return layoutFound; }
    // Per onset, 1 / the number of bands with an onset at that time (within one unit): a
    // hit in every band at once is a plain beat, which many songs share.
    const std::array<std::vector<float>, 8>& onsetWeights() const { return bandWeights; }
    size_t onsetCount() const;
    // Per entry, its onset group: the entries of one band's onset when the layout is
    // known, else of one time. Codes of one onset stand or fall together.
    const std::vector<uint32_t>& groupOf() const { return entryGroups; }
    size_t groupCount() const { return groups; }
    // Per group, its onset time; groups are numbered in time order.
    const std::vector<uint32_t>& groupTime() const { return timeOfGroup; }
    // Per group, its band (0 when the layout is not known).
    const std::vector<uint8_t>& groupBand() const { return bandOfGroup; }
    // How much more often than chance the onsets of the bands outside `bands` (bit b: band
    // b) fall within a unit of an onset of the bands in it: music's events sound in many
    // bands at once, while a band that hears only noise has onsets of its own. 0 when the
    // layout is unknown or the bands outside have few onsets.
    double coincidenceOutside(uint8_t bands) const;
    // The same between bands, for the onsets timed in [from, to): how much more often than
    // chance an onset of one band meets one of another; infinite where too few onsets tell.
    double coincidenceWithin(uint32_t from, uint32_t to) const;
    // The latest entry time.
    uint32_t lastTime() const { return latest; }

    // The code of the pair (0, 0) in each band.
    static int placeholderCode(unsigned int band);

private:
    std::vector<IndexEntry> uniqueEntries;
    std::array<std::vector<uint32_t>, 8> bandOnsets;
    std::array<std::vector<float>, 8> bandWeights;
    bool layoutFound = false;
    std::vector<uint32_t> entryGroups;
    std::vector<uint32_t> timeOfGroup;
    std::vector<uint8_t> bandOfGroup;
    size_t groups = 0;
    uint32_t latest = 0;

    void findLayout(const std::vector<FPCode>& codes, std::vector<int>& bandOfCode);
    void formGroups(const std::vector<FPCode>& codes, const std::vector<int>& bandOfCode);
};

}  // namespace kestrel
