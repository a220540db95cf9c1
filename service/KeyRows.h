#pragma once
// The key index's rows: the postings (code, song, time) of one segment, grouped by code
// into buckets of 2^shift codes. A segment of few songs has wide buckets (few rows for a
// new song); a large one has one code per row, so a query reads only its own codes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

struct KeyPosting {
    uint32_t code = 0;
    int64_t track = 0;
    uint32_t time = 0;
    bool operator<(const KeyPosting& other) const {
        if (code != other.code) return code < other.code;
        return track != other.track ? track < other.track : time < other.time;
    }
    bool operator==(const KeyPosting&) const = default;
};

namespace KeyRows {

constexpr int kCodeBits = 20;
constexpr uint32_t kCodeMask = (1u << kCodeBits) - 1;
// Rows hold keys of this many bits: codes (for their counts) or pair keys (PairKeys).
constexpr int kKeyBits = 26;
constexpr uint32_t kKeyMask = (1u << kKeyBits) - 1;

// The bucket width for a segment of `postings` postings, aiming at `perRow` a row.
int shiftFor(size_t postings, size_t perRow, int bits = kKeyBits);
// A bucket's number carries its width, so rows of segments of every width share one table.
inline int32_t bucketOf(uint32_t key, int shift) {
    return static_cast<int32_t>(static_cast<uint32_t>(shift) << kKeyBits | (key & kKeyMask) >> shift);
}
inline int shiftOf(int32_t bucket) { return static_cast<int>(static_cast<uint32_t>(bucket) >> kKeyBits); }
inline uint32_t firstCode(int32_t bucket) {
    return (static_cast<uint32_t>(bucket) & kKeyMask) << shiftOf(bucket);
}
// Which of `shards` shards holds a key of `bits` bits: equal ranges of its space.
inline size_t shardOf(uint32_t key, size_t shards, int bits = kKeyBits) {
    return static_cast<size_t>((static_cast<uint64_t>(key & ((1u << bits) - 1)) * shards) >> bits);
}

// Rows (bucket, bytes) of postings sorted by (code, track, time).
std::vector<std::pair<int32_t, std::string>> encode(std::span<const KeyPosting> sorted, int shift);

// Calls visit(code, track, time) for each posting of one row, in order; throws
// std::runtime_error on damaged bytes.
template <class Visit>
void decode(int32_t bucket, std::string_view data, Visit&& visit);

// The same bucket rows for (code, count) pairs sorted by code: how many postings each
// code has in a segment, for the rarity weights and the posting budget.
std::vector<std::pair<int32_t, std::string>> encodeCounts(const std::vector<std::pair<uint32_t, uint32_t>>& sorted,
                                                          int shift);
std::vector<std::pair<uint32_t, uint32_t>> decodeCounts(int32_t bucket, std::string_view data);

}  // namespace KeyRows
}  // namespace kestrel

#include "service/TrackDataCoding.h"

namespace kestrel::KeyRows {

// Per code: the step from the previous code, the posting count, then per posting the
// song as a step from the previous one and the time (a step when the song is the same).
template <class Visit>
void decode(int32_t bucket, std::string_view data, Visit&& visit) {
    VarintReader reader(data);
    uint64_t code = firstCode(bucket);
    const uint64_t end = code + (uint64_t{1} << shiftOf(bucket));
    bool first = true;
    while (!reader.atEnd()) {
        code += reader.varint() + (first ? 0 : 1);
        first = false;
        const uint64_t count = reader.varint();
        if (code >= end || count > data.size()) throw std::runtime_error("catalog: damaged key index row");
        int64_t track = 0;
        uint32_t time = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t step = reader.varint();
            const uint32_t value = static_cast<uint32_t>(reader.varint());
            time = step == 0 && i > 0 ? time + value : value;
            track += static_cast<int64_t>(step);
            visit(static_cast<uint32_t>(code), track, time);
        }
    }
}

}  // namespace kestrel::KeyRows
