#pragma once
// How the server catalog stores one song's entries and onsets: in parts of a fixed
// number of code units, one row each, so that verification reads only the few parts
// around a candidate's offset. A part is read straight from its bytes (no inflating, no
// copy of the whole part): its entries are grouped by time with their codes packed in 20
// bits (24 when a code needs them), so that moments outside the asked times are stepped
// over and each code is tested against the query's codes as it is read.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/Catalog.h"

namespace kestrel {

// The query's codes, for testing every code of a part: a bit of its low 16 bits first,
// so that most codes are refused without a search.
class CodeSet {
public:
    explicit CodeSet(std::vector<uint32_t> codes);
    bool contains(uint32_t code) const {
        return (bits[(code & 0xFFFF) >> 6] >> (code & 63) & 1) && std::binary_search(sorted.begin(), sorted.end(), code);
    }

private:
    std::vector<uint32_t> sorted;
    std::vector<uint64_t> bits;
};

class TrackParts {
public:
    struct Part {
        uint32_t number = 0;  // covers times [number * units, (number + 1) * units)
        std::string bytes;
    };
    // The parts of a song's index (entries and onsets sorted by time; codes of at most 24
    // bits), in order; parts with nothing in them are left out. Throws std::invalid_argument.
    static std::vector<Part> split(const TrackIndex& index, uint32_t units);

    // Appends a part's entries and onsets with times in [from, to), in stored order;
    // entries only of `codes` when given. Throws DamagedTrackData.
    static void read(std::string_view bytes, uint32_t from, uint32_t to, const CodeSet* codes,
                     std::vector<IndexEntry>& entries, std::vector<OnsetMark>& onsets);
    // All of a part.
    static void read(std::string_view bytes, std::vector<IndexEntry>& entries, std::vector<OnsetMark>& onsets) {
        read(bytes, 0, UINT32_MAX, nullptr, entries, onsets);
    }
};

}  // namespace kestrel
