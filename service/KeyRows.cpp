#include "service/KeyRows.h"

#include <stdexcept>

namespace kestrel::KeyRows {

int shiftFor(size_t postings, size_t perRow, int bits) {
    int shift = 0;
    // Halve the rows while they would hold fewer than perRow postings on average.
    while (shift < bits && (postings >> (bits - shift)) < perRow) ++shift;
    return shift;
}

std::vector<std::pair<int32_t, std::string>> encode(std::span<const KeyPosting> sorted, int shift) {
    if (shift < 0 || shift > kKeyBits) throw std::invalid_argument("catalog: bucket width out of range");
    std::vector<std::pair<int32_t, std::string>> rows;
    for (size_t i = 0; i < sorted.size();) {
        const int32_t bucket = bucketOf(sorted[i].code, shift);
        std::string data;
        uint32_t previousCode = firstCode(bucket);
        bool first = true;
        while (i < sorted.size() && bucketOf(sorted[i].code, shift) == bucket) {
            const uint32_t code = sorted[i].code & kKeyMask;
            size_t end = i;
            while (end < sorted.size() && (sorted[end].code & kKeyMask) == code) ++end;
            putVarint(data, code - previousCode - (first ? 0 : 1));
            first = false;
            previousCode = code;
            putVarint(data, end - i);
            int64_t track = 0;
            uint32_t time = 0;
            for (size_t k = i; k < end; ++k) {
                const KeyPosting& posting = sorted[k];
                if (posting.track < track || (k > i && posting.track == track && posting.time < time))
                    throw std::invalid_argument("catalog: key postings must be sorted");
                const bool sameTrack = k > i && posting.track == track;
                putVarint(data, static_cast<uint64_t>(posting.track - track));
                putVarint(data, sameTrack ? posting.time - time : posting.time);
                track = posting.track;
                time = posting.time;
            }
            i = end;
        }
        rows.emplace_back(bucket, std::move(data));
    }
    return rows;
}

std::vector<std::pair<int32_t, std::string>> encodeCounts(const std::vector<std::pair<uint32_t, uint32_t>>& sorted,
                                                          int shift) {
    if (shift < 0 || shift > kKeyBits) throw std::invalid_argument("catalog: bucket width out of range");
    std::vector<std::pair<int32_t, std::string>> rows;
    for (size_t i = 0; i < sorted.size();) {
        const int32_t bucket = bucketOf(sorted[i].first, shift);
        std::string data;
        uint32_t previous = firstCode(bucket);
        for (bool first = true; i < sorted.size() && bucketOf(sorted[i].first, shift) == bucket; ++i, first = false) {
            const uint32_t code = sorted[i].first & kKeyMask;
            if (!first && code <= previous) throw std::invalid_argument("catalog: code counts must be sorted");
            putVarint(data, code - previous - (first ? 0 : 1));
            putVarint(data, sorted[i].second);
            previous = code;
        }
        rows.emplace_back(bucket, std::move(data));
    }
    return rows;
}

std::vector<std::pair<uint32_t, uint32_t>> decodeCounts(int32_t bucket, std::string_view data) {
    std::vector<std::pair<uint32_t, uint32_t>> counts;
    VarintReader reader(data);
    uint64_t code = firstCode(bucket);
    const uint64_t end = code + (uint64_t{1} << shiftOf(bucket));
    for (bool first = true; !reader.atEnd(); first = false) {
        code += reader.varint() + (first ? 0 : 1);
        const uint64_t count = reader.varint();
        if (code >= end || count > UINT32_MAX) throw std::runtime_error("catalog: damaged code count row");
        counts.push_back({static_cast<uint32_t>(code), static_cast<uint32_t>(count)});
    }
    return counts;
}

}  // namespace kestrel::KeyRows
