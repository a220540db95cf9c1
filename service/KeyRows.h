#pragma once
// The key index's rows: the postings (code, song, time) of one segment, grouped by code
// into buckets of 2^shift codes. A segment of few songs has wide buckets (few rows for a
// new song); a large one has a few codes a row, so a query reads little besides its own.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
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

// Rows (bucket, bytes) of postings sorted by (code, track, time), bit-packed: the steps
// between keys, between songs and the counts in Rice codes of the row's own parameters,
// each time in as few bits as the row's latest time needs (about 3.3 bytes a posting
// where the varint rows took 4 and more).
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

// Bits read from the lowest up, as the encoder writes them; running past the end
// throws std::runtime_error.
class BitReader {
public:
    explicit BitReader(std::string_view bytes)
        : next(reinterpret_cast<const unsigned char*>(bytes.data())), end(next + bytes.size()) {}
    // `count` bits (up to 56).
    uint64_t bits(int count) {
        if (held < count) {
            refill();
            if (held < count) damaged();
        }
        const uint64_t value = buffer & ((uint64_t{1} << count) - 1);
        buffer >>= count;
        held -= count;
        return value;
    }
    // A value below `limit` (at least 1) in the truncated binary code of `width` =
    // bit_width(limit - 1) bits: values below `shortOnes` = 2^width - limit take a bit less.
    uint64_t below(int width, uint64_t shortOnes) {
        if (width == 0) return 0;
        if (held < width) {
            refill();
            if (held < width - 1) damaged();
        }
        const uint64_t head = buffer & ((uint64_t{1} << (width - 1)) - 1);
        const bool isShort = head < shortOnes;
        if (!isShort && held < width) damaged();
        const uint64_t longValue = (head << 1 | (buffer >> (width - 1) & 1)) - shortOnes;
        const int used = width - isShort;
        buffer >>= used;
        held -= used;
        return isShort ? head : longValue;
    }
    // A Rice code of parameter k: q ones, a zero and the low k bits, for q below
    // kEscape; else kEscape ones, the value's width in 7 bits and the value.
    uint64_t rice(int k) {
        if (held < 32) refill();
        const int run = std::countr_one(buffer);
        if (run < held && run < static_cast<int>(kEscape)) [[likely]] {
            buffer >>= run + 1;
            held -= run + 1;
            return static_cast<uint64_t>(run) << k | bits(k);
        }
        return slowRice(k);
    }
    static constexpr unsigned kEscape = 20;

private:
    [[noreturn]] static void damaged() { throw std::runtime_error("catalog: damaged key index row"); }
    // Bits past `held` are the stream's own or zeros, so a refill may OR them in again.
    void refill() {
        if (held > 56) return;
        if (end - next >= 8) {
            uint64_t word;
            std::memcpy(&word, next, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            buffer |= word << held;
            next += (63 - held) >> 3;
            held |= 56;
            return;
        }
        for (; held <= 56 && next < end; held += 8) buffer |= uint64_t{*next++} << held;
    }
    void skip(int count) {
        buffer = count >= 64 ? 0 : buffer >> count;
        held -= count;
    }
    uint64_t slowRice(int k) {
        unsigned ones = 0;
        for (;;) {
            refill();
            if (held == 0) damaged();
            const int run = std::min(std::countr_one(buffer), held);
            if (ones + static_cast<unsigned>(run) >= kEscape) {
                skip(static_cast<int>(kEscape - ones));
                const int width = static_cast<int>(bits(7));
                if (width > 64) damaged();
                if (width <= 32) return bits(width);
                const uint64_t low = bits(32);
                return low | bits(width - 32) << 32;
            }
            if (run < held) {
                skip(run + 1);
                return uint64_t{ones + static_cast<unsigned>(run)} << k | bits(k);
            }
            ones += static_cast<unsigned>(run);
            skip(run);
        }
    }

    const unsigned char* next;
    const unsigned char* end;
    uint64_t buffer = 0;
    int held = 0;
};

}  // namespace KeyRows
}  // namespace kestrel

#include "service/TrackDataCoding.h"

namespace kestrel::KeyRows {

// A row: its key count, its latest time and its three Rice parameters (key steps, counts,
// song steps), then the bits. Per key: its step from the previous key (the first from the
// bucket's first), its count less one, then per posting the step from the previous song
// (the first from 0) and the time, in the fewest bits that hold the row's latest time
// (a truncated binary code: the lowest values take a bit less).
template <class Visit>
void decode(int32_t bucket, std::string_view data, Visit&& visit) {
    VarintReader header(data);
    const uint64_t keys = header.varint();
    const uint64_t latest = header.varint();
    const int keyParameter = header.byte(), countParameter = header.byte(), songParameter = header.byte();
    if (latest > UINT32_MAX || keyParameter > 40 || countParameter > 40 || songParameter > 40 || keys > data.size() * 8)
        throw std::runtime_error("catalog: damaged key index row");
    BitReader bits(data.substr(static_cast<size_t>(reinterpret_cast<const char*>(header.take(0)) - data.data())));
    const int timeBits = std::bit_width(latest);
    const uint64_t shortOnes = (uint64_t{1} << timeBits) - (latest + 1);  // times below take timeBits - 1 bits
    uint64_t code = firstCode(bucket);
    const uint64_t end = code + (uint64_t{1} << shiftOf(bucket));
    for (uint64_t k = 0; k < keys; ++k) {
        const uint64_t keyStep = bits.rice(keyParameter);
        if (keyStep >= end) throw std::runtime_error("catalog: damaged key index row");
        code += keyStep + (k ? 1 : 0);
        const uint64_t count = bits.rice(countParameter) + 1;
        if (code >= end || count == 0 || count > data.size() * 8) throw std::runtime_error("catalog: damaged key index row");
        uint64_t track = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t step = bits.rice(songParameter);
            if (step > static_cast<uint64_t>(INT64_MAX) - track) throw std::runtime_error("catalog: damaged key index row");
            track += step;
            const uint64_t time = bits.below(timeBits, shortOnes);
            visit(static_cast<uint32_t>(code), static_cast<int64_t>(track), static_cast<uint32_t>(time));
        }
    }
}

}  // namespace kestrel::KeyRows
