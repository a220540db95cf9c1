/*
 * Turns a song's time-sorted index into byte strings that each cover a fixed span of time, and
 * reads them back filtered by time and code. split checks the index, cuts it by time / units and
 * hands each slice to encodePart; read walks the same layout: a width byte, the size of the
 * moments, the moments, then onsets up to the end of the bytes. Times are stored as differences
 * that start again from 0 for the moments and for the onsets of each part, so a part can be read
 * without its neighbours. A change to what encodePart writes must be matched in read.
 */
#include "service/TrackParts.h"

#include <stdexcept>

#include "service/TrackDataCoding.h"

namespace kestrel {
namespace {

constexpr unsigned kNarrow = 20;  // every code the generator makes fits
constexpr unsigned kWide = 24;

// Codes packed `width` bits each from the low bits up, the last byte filled with zeros.
void pack(std::string& out, const IndexEntry* first, const IndexEntry* last, unsigned width) {
    // At most 7 bits are left over when a code is added, so even a 24-bit code brings the total to
    // 31. Three 20-bit codes make 60 bits: 8 bytes, the last with 4 zero bits on top.
    uint64_t bits = 0;
    unsigned held = 0;
    for (const IndexEntry* entry = first; entry != last; ++entry) {
        bits |= uint64_t{entry->code} << held;
        for (held += width; held >= 8; held -= 8, bits >>= 8) out.push_back(static_cast<char>(bits & 0xFF));
    }
    if (held) out.push_back(static_cast<char>(bits & 0xFF));
}

// Code k of a moment's packed codes; its three bytes always lie within them.
uint32_t unpack(const unsigned char* codes, size_t k, unsigned width) {
    // At width 20, code 1 starts at bit 20, so it is read from byte 2 with a shift of 4. The shift
    // is 0 or 4 at width 20 and 0 at width 24, so three bytes are enough; another width could need
    // a fourth.
    const size_t bit = k * width;
    const unsigned char* at = codes + bit / 8;
    const uint32_t three = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16;
    return three >> (bit % 8) & ((1u << width) - 1);
}

void encodePart(std::string& out, const IndexEntry* first, const IndexEntry* last, const OnsetMark* onsetsFirst,
                const OnsetMark* onsetsLast) {
    unsigned width = kNarrow;
    // One code of 1 << 20 or more widens every code of the part, since the width is written once.
    for (const IndexEntry* entry = first; entry != last; ++entry)
        if (entry->code >> kNarrow) width = kWide;
    std::string moments;
    uint32_t previous = 0;
    for (const IndexEntry* moment = first; moment != last;) {
        const IndexEntry* end = moment;
        while (end != last && end->time == moment->time) ++end;
        // The first difference is the time itself. The subtraction is unsigned, so it relies on
        // the order that split has checked.
        putVarint(moments, moment->time - previous);
        putVarint(moments, static_cast<uint64_t>(end - moment));
        pack(moments, moment, end, width);
        previous = moment->time;
        moment = end;
    }
    out.push_back(static_cast<char>(width));
    // The size goes before the moments so that a reader can find the onsets without walking every
    // moment.
    putVarint(out, moments.size());
    out += moments;
    previous = 0;
    for (const OnsetMark* onset = onsetsFirst; onset != onsetsLast; ++onset) {
        putVarint(out, onset->time - previous);
        previous = onset->time;
        // The band takes the low three bits and the whole-song flag the fourth: band 5 in the
        // whole song is stored as 13.
        out.push_back(static_cast<char>((onset->band & 7) | (onset->inWholeSong ? 8 : 0)));
        putVarint(out, onset->firstWindow);
        putVarint(out, onset->windowCount);
    }
}

uint32_t timeOf(uint64_t time) {
    if (time > UINT32_MAX) throw DamagedTrackData("a time in its index data lies past any song's end");
    return static_cast<uint32_t>(time);
}

}  // namespace

CodeSet::CodeSet(std::vector<uint32_t> codes) : sorted(std::move(codes)), bits(1024, 0) {
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // The 1024 words hold one bit for each value of a code's low 16 bits. Code 0x12345 sets bit 5
    // of word 141, and so would 0x22345, which is why contains still searches the sorted list.
    for (uint32_t code : sorted) bits[(code & 0xFFFF) >> 6] |= uint64_t{1} << (code & 63);
}

std::vector<TrackParts::Part> TrackParts::split(const TrackIndex& index, uint32_t units) {
    if (units == 0) throw std::invalid_argument("catalog: a part must span at least one code unit");
    const auto& entries = index.entries;
    const auto& onsets = index.onsets;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i && entries[i].time < entries[i - 1].time)
            throw std::invalid_argument("catalog: index entries must be sorted by time");
        // A longer code would spill into the bits of the next one in pack.
        if (entries[i].code >> kWide) throw std::invalid_argument("catalog: a code has more than 24 bits");
    }
    for (size_t i = 1; i < onsets.size(); ++i)
        if (onsets[i].time < onsets[i - 1].time) throw std::invalid_argument("catalog: onsets must be sorted by time");
    std::vector<Part> parts;
    size_t e = 0, o = 0;
    while (e < entries.size() || o < onsets.size()) {
        // A list that is used up gives UINT32_MAX, so the other decides. With 128 units, an entry
        // at 300 and an onset at 500 fall in parts 2 and 3, and part 2 has no onsets.
        const uint32_t number = std::min(e < entries.size() ? entries[e].time / units : UINT32_MAX,
                                         o < onsets.size() ? onsets[o].time / units : UINT32_MAX);
        size_t eEnd = e, oEnd = o;
        while (eEnd < entries.size() && entries[eEnd].time / units == number) ++eEnd;
        while (oEnd < onsets.size() && onsets[oEnd].time / units == number) ++oEnd;
        Part part;
        part.number = number;
        encodePart(part.bytes, entries.data() + e, entries.data() + eEnd, onsets.data() + o, onsets.data() + oEnd);
        parts.push_back(std::move(part));
        e = eEnd;
        o = oEnd;
    }
    return parts;
}

void TrackParts::read(std::string_view bytes, uint32_t from, uint32_t to, const CodeSet* codes,
                      std::vector<IndexEntry>& entries, std::vector<OnsetMark>& onsets) {
    VarintReader reader(bytes);
    const unsigned width = reader.byte();
    if (width != kNarrow && width != kWide) throw DamagedTrackData("its index data is of an unknown kind");
    const uint64_t size = reader.varint();
    if (size > bytes.size()) throw DamagedTrackData("its index data ends in the middle of an entry");
    const unsigned char* section = reader.take(static_cast<size_t>(size));
    VarintReader moments(std::string_view(reinterpret_cast<const char*>(section), static_cast<size_t>(size)));
    uint64_t time = 0;
    while (!moments.atEnd()) {
        time += moments.varint();
        const uint64_t count = moments.varint();
        // A code takes more than two bytes, so a count above the section's size cannot be real.
        // The bound also keeps count * width from overflowing.
        if (count == 0 || count > size) throw DamagedTrackData("its index data holds a moment of no codes");
        // The codes are taken before the time is tested, so that a skipped moment leaves the
        // reader at the next one. Three 20-bit codes round up to 8 bytes.
        const unsigned char* packed = moments.take(static_cast<size_t>((count * width + 7) / 8));
        // Times only grow, so nothing later can be in range. The outer reader is already past the
        // whole section, so leaving early does not disturb the onsets.
        if (time >= to) break;
        if (time < from) continue;
        const uint32_t at = timeOf(time);
        for (size_t k = 0; k < count; ++k) {
            const uint32_t code = unpack(packed, k, width);
            if (!codes || codes->contains(code)) entries.push_back({code, at});
        }
    }
    time = 0;
    while (!reader.atEnd()) {
        time += reader.varint();
        OnsetMark onset;
        const uint8_t flags = reader.byte();
        onset.band = flags & 7;
        onset.inWholeSong = (flags & 8) != 0;
        onset.firstWindow = static_cast<uint32_t>(reader.varint());
        onset.windowCount = static_cast<uint32_t>(reader.varint());
        // The test waits until the whole onset has been read, because an onset before `from` must
        // still be stepped over and its difference added.
        if (time >= to) break;
        if (time < from) continue;
        onset.time = timeOf(time);
        onsets.push_back(onset);
    }
}

}  // namespace kestrel
