/*
 * Turns the sorted entries and onsets of a track into compact byte strings and back, with a
 * separate compression step. The encoders write records back to back with no count or separator,
 * so a decoder must read fields in exactly the order written and stops when the bytes run out.
 * Each time is stored as the step from the previous record, which is why input must be sorted and
 * no record can be decoded alone.
 */
#include "service/TrackDataCoding.h"

#include <zlib.h>

#include <stdexcept>

namespace kestrel {

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and 0 still takes one byte.
void putVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::string deflateBytes(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("catalog: could not compress an index");
    // compress2 has replaced the worst-case bound in size with the length it really wrote.
    out.resize(size);
    return out;
}

std::string inflateBytes(std::string_view packed, int64_t rawSize) {
    // Checked before allocating, since a negative size would turn into a huge size_t.
    if (rawSize < 0 || rawSize > (int64_t{1} << 30)) throw DamagedTrackData("its index size is impossible");
    std::string out(static_cast<size_t>(rawSize), '\0');
    uLongf size = static_cast<uLongf>(rawSize);
    // A stream that ends early still gives Z_OK, so the length produced is compared too.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        size != static_cast<uLongf>(rawSize))
        throw DamagedTrackData("its index data does not inflate to the size stored beside it");
    return out;
}

// Most time steps are 0, which zlib then squeezes.
std::string encodeEntries(const std::vector<IndexEntry>& entries) {
    std::string raw;
    raw.reserve(entries.size() * 4);
    uint32_t previous = 0;
    for (const IndexEntry& entry : entries) {
        if (entry.time < previous) throw std::invalid_argument("catalog: index entries must be sorted by time");
        // Times 5, 5, 9 are written as 5, 0, 4.
        putVarint(raw, entry.time - previous);
        previous = entry.time;
        // Only the low 24 bits are kept, lowest byte first.
        raw.push_back(static_cast<char>(entry.code & 0xFF));
        raw.push_back(static_cast<char>((entry.code >> 8) & 0xFF));
        raw.push_back(static_cast<char>((entry.code >> 16) & 0xFF));
    }
    return raw;
}

std::vector<IndexEntry> decodeEntries(std::string_view raw) {
    std::vector<IndexEntry> entries;
    VarintReader reader(raw);
    uint32_t time = 0;
    // The end is tested only between records; one cut short makes the reader throw.
    while (!reader.atEnd()) {
        time += static_cast<uint32_t>(reader.varint());
        uint32_t code = reader.byte();
        code |= static_cast<uint32_t>(reader.byte()) << 8;
        code |= static_cast<uint32_t>(reader.byte()) << 16;
        entries.push_back({code, time});
    }
    return entries;
}

std::string encodeOnsets(const std::vector<OnsetMark>& onsets) {
    std::string raw;
    raw.reserve(onsets.size() * 2);
    uint32_t previous = 0;
    for (const OnsetMark& onset : onsets) {
        if (onset.time < previous) throw std::invalid_argument("catalog: onsets must be sorted by time");
        putVarint(raw, onset.time - previous);
        previous = onset.time;
        // Band in bits 0 to 2, whole-song flag in bit 3: band 5 with the flag gives 13.
        raw.push_back(static_cast<char>((onset.band & 7) | (onset.inWholeSong ? 8 : 0)));
        putVarint(raw, onset.firstWindow);
        putVarint(raw, onset.windowCount);
    }
    return raw;
}

std::vector<OnsetMark> decodeOnsets(std::string_view raw) {
    std::vector<OnsetMark> onsets;
    VarintReader reader(raw);
    uint32_t time = 0;
    while (!reader.atEnd()) {
        time += static_cast<uint32_t>(reader.varint());
        OnsetMark onset;
        onset.time = time;
        const uint8_t flags = reader.byte();
        onset.band = flags & 7;
        onset.inWholeSong = (flags & 8) != 0;
        onset.firstWindow = static_cast<uint32_t>(reader.varint());
        onset.windowCount = static_cast<uint32_t>(reader.varint());
        onsets.push_back(onset);
    }
    return onsets;
}

}  // namespace kestrel
