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
    uint64_t varint();
    uint8_t byte();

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
