#pragma once
// How a catalog stores one song's entries and onsets as bytes: times as varint steps,
// codes in three bytes, then zlib. The embedded and the server catalogs share it, so a
// catalog moves between them byte for byte.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/Catalog.h"

namespace kestrel {

// Stored bytes that do not read back; the message says what is wrong.
struct DamagedTrackData : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void putVarint(std::string& out, uint64_t value);

// Reads what putVarint wrote; throws DamagedTrackData on damaged bytes.
class VarintReader {
public:
    explicit VarintReader(std::string_view bytes) : data(bytes) {}
    bool atEnd() const { return position >= data.size(); }
    // Inline: key rows and record parts read millions of them a second.
    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t next = byte();
            value |= static_cast<uint64_t>(next & 0x7F) << shift;
            if (!(next & 0x80)) return value;
        }
        throw DamagedTrackData("a number in its index data runs on");
    }
    uint8_t byte() {
        if (position >= data.size()) throw DamagedTrackData("its index data ends in the middle of an entry");
        return static_cast<uint8_t>(data[position++]);
    }
    // The next `count` bytes, stepped over; throws DamagedTrackData when they are not all there.
    const unsigned char* take(size_t count) {
        if (count > data.size() - position) throw DamagedTrackData("its index data ends in the middle of an entry");
        const auto* start = reinterpret_cast<const unsigned char*>(data.data() + position);
        position += count;
        return start;
    }

private:
    std::string_view data;
    size_t position = 0;
};

std::string deflateBytes(const std::string& raw);
// The raw size is stored beside the packed bytes; it also caps what damaged bytes can
// inflate to. Throws DamagedTrackData.
std::string inflateBytes(std::string_view packed, int64_t rawSize);

// Entries sorted by time (throws std::invalid_argument otherwise).
std::string encodeEntries(const std::vector<IndexEntry>& entries);
std::vector<IndexEntry> decodeEntries(std::string_view raw);
std::string encodeOnsets(const std::vector<OnsetMark>& onsets);
std::vector<OnsetMark> decodeOnsets(std::string_view raw);

}  // namespace kestrel
