#include "service/KeyRows.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace kestrel::KeyRows {

// 2^(bits - shift) rows share the postings. For 1,000,000 postings, 100 a row and 26 bits, the
// loop stops at shift 13: 8192 rows hold about 122 each, while at shift 12 they would hold 61.
// With fewer postings than perRow the shift reaches `bits`, which means a single row.
int shiftFor(size_t postings, size_t perRow, int bits) {
    int shift = 0;
    // Halve the rows while they would hold fewer than perRow postings on average.
    while (shift < bits && (postings >> (bits - shift)) < perRow) ++shift;
    return shift;
}

namespace {

// Bits from the lowest up; the last byte is filled with zeros.
class BitWriter {
public:
    explicit BitWriter(std::string& bytes) : out(bytes) {}
    // The last partial byte reaches the string only here, so the writer must be destroyed before
    // the string is used.
    ~BitWriter() {
        if (held) out.push_back(static_cast<char>(buffer));
    }
    void put(uint64_t value, int count) {
        // Between calls fewer than 8 bits are held, so up to 32 more fit the buffer and the mask
        // shift stays in range. Wider values go in two parts, low half first, as the reader joins
        // them.
        if (count > 32) {
            put(value & 0xFFFFFFFFu, 32);
            put(value >> 32, count - 32);
            return;
        }
        // Masks off higher bits, which lets rice() pass a whole value to store its low k bits.
        buffer |= (value & ((uint64_t{1} << count) - 1)) << held;
        for (held += count; held >= 8; held -= 8, buffer >>= 8) out.push_back(static_cast<char>(buffer & 0xFF));
    }
    // With k = 2, 13 has q = 3: three ones, a zero, then the low bits 01, six bits in all.
    void rice(uint64_t value, int k) {
        const uint64_t q = value >> k;
        if (q < BitReader::kEscape) {
            put((uint64_t{1} << q) - 1, static_cast<int>(q) + 1);  // q ones, then a zero
            put(value, k);
            return;
        }
        // The escape bounds the cost of an outlier: with k = 2, 1000 would take 253 bits in the
        // plain form and takes 20 + 7 + 10 = 37 here. No zero follows the ones, as the reader
        // stops counting at kEscape.
        put((uint64_t{1} << BitReader::kEscape) - 1, BitReader::kEscape);
        const int width = std::bit_width(value);
        put(static_cast<uint64_t>(width), 7);
        put(value, width);
    }

private:
    std::string& out;
    uint64_t buffer = 0;
    int held = 0;
};

// The length of what BitWriter::rice writes, without writing it. It only steers the choice of
// parameter, which the row stores, so keep the two in step for size.
uint64_t riceBits(uint64_t value, int k) {
    const uint64_t q = value >> k;
    return q < BitReader::kEscape ? q + 1 + static_cast<uint64_t>(k)
                                  : BitReader::kEscape + 7 + static_cast<uint64_t>(std::bit_width(value));
}

// The Rice parameter that codes `values` in the fewest bits, near the one their mean suggests.
int bestParameter(const std::vector<uint64_t>& values) {
    if (values.empty()) return 0;
    double mean = 0;
    for (uint64_t value : values) mean += static_cast<double>(value);
    mean /= static_cast<double>(values.size());
    // A mean of 100 gives 69, which is 7 bits wide, so the guess is 6 and the loop tries 4 to 8.
    const int guess = mean < 2 ? 0 : std::bit_width(static_cast<uint64_t>(mean * 0.69)) - 1;
    int best = 0;
    uint64_t fewest = UINT64_MAX;
    // 40 is also the highest parameter that decode() accepts.
    for (int k = std::max(0, guess - 2); k <= std::min(40, guess + 2); ++k) {
        uint64_t total = 0;
        for (uint64_t value : values) total += riceBits(value, k);
        // Strictly less, so a tie keeps the smaller parameter.
        if (total < fewest) {
            fewest = total;
            best = k;
        }
    }
    return best;
}

}  // namespace

// Makes two passes over each bucket, because the latest time and the parameters stand in the row's
// header ahead of the bits that depend on them.
std::vector<std::pair<int32_t, std::string>> encode(std::span<const KeyPosting> sorted, int shift) {
    if (shift < 0 || shift > kKeyBits) throw std::invalid_argument("catalog: bucket width out of range");
    std::vector<std::pair<int32_t, std::string>> rows;
    std::vector<uint64_t> keySteps, counts, songSteps;
    for (size_t i = 0; i < sorted.size();) {
        const int32_t bucket = bucketOf(sorted[i].code, shift);
        size_t end = i;
        uint32_t latest = 0;
        keySteps.clear();
        counts.clear();
        songSteps.clear();
        for (uint32_t previous = firstCode(bucket); end < sorted.size() && bucketOf(sorted[end].code, shift) == bucket;) {
            const uint32_t code = sorted[end].code & kKeyMask;
            // Keys within a row are distinct, so steps after the first are stored less one. In a
            // bucket starting at 16, keys 18, 19 and 22 become 2, 0 and 2.
            keySteps.push_back(code - previous - (keySteps.empty() ? 0 : 1));
            previous = code;
            // Starting from 0 makes the first step the song's own number, and a negative number is
            // rejected as unsorted.
            int64_t track = 0;
            const size_t first = end;
            for (; end < sorted.size() && (sorted[end].code & kKeyMask) == code; ++end) {
                const KeyPosting& posting = sorted[end];
                if (posting.track < track || (end > first && posting.track == track && posting.time < sorted[end - 1].time))
                    throw std::invalid_argument("catalog: key postings must be sorted");
                songSteps.push_back(static_cast<uint64_t>(posting.track - track));
                track = posting.track;
                latest = std::max(latest, posting.time);
            }
            // A key in the row has at least one posting, so the count is stored less one and a
            // single posting costs the least.
            counts.push_back(end - first - 1);
        }
        const int keyParameter = bestParameter(keySteps), countParameter = bestParameter(counts),
                  songParameter = bestParameter(songSteps);
        std::string data;
        putVarint(data, keySteps.size());
        putVarint(data, latest);
        data.push_back(static_cast<char>(keyParameter));
        data.push_back(static_cast<char>(countParameter));
        data.push_back(static_cast<char>(songParameter));
        {
            // The enclosing block ends the writer's life, and so flushes its last byte, before
            // `data` is moved into the row.
            BitWriter bits(data);
            const int timeBits = std::bit_width(latest);
            // With a latest time of 5, timeBits is 3 and shortOnes is 8 - 6 = 2: times 0 and 1
            // take two bits, 2 to 5 take three. The sum is done in 64 bits so that the largest
            // 32-bit time doesn't overflow.
            const uint64_t shortOnes = (uint64_t{1} << timeBits) - (uint64_t{latest} + 1);
            size_t posting = i;
            for (size_t k = 0; k < keySteps.size(); ++k) {
                bits.rice(keySteps[k], keyParameter);
                bits.rice(counts[k], countParameter);
                for (uint64_t n = 0; n <= counts[k]; ++n, ++posting) {
                    bits.rice(songSteps[posting - i], songParameter);
                    const uint64_t time = sorted[posting].time;
                    // A latest time of 0 means every time in the row is 0, and none is written.
                    if (!timeBits) continue;
                    if (time < shortOnes) {
                        bits.put(time, timeBits - 1);
                    } else {
                        // Time 4 in that example becomes 6, written as its upper bits 11 and then
                        // 0. The upper part comes first because the reader compares it with
                        // shortOnes to tell a long code from a short one.
                        bits.put((time + shortOnes) >> 1, timeBits - 1);
                        bits.put((time + shortOnes) & 1, 1);
                    }
                }
            }
        }
        rows.emplace_back(bucket, std::move(data));
        i = end;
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
            // A repeated code is refused too, since the step less one could not express it.
            if (!first && code <= previous) throw std::invalid_argument("catalog: code counts must be sorted");
            putVarint(data, code - previous - (first ? 0 : 1));
            putVarint(data, sorted[i].second);
            previous = code;
        }
        rows.emplace_back(bucket, std::move(data));
    }
    return rows;
}

// Reverses encodeCounts for one row; empty data gives an empty list. A code outside the bucket's
// range or a count above 32 bits throws before it is stored.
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
