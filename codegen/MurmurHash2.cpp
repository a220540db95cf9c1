/*
 * Hashes bytes to 32 bits: the loop mixes in whole words, the switch the one to three bytes left
 * over, and the closing shifts carry high bits down, which matters to a caller that keeps only the
 * low ones.
 */
#include "codegen/MurmurHash2.h"

namespace kestrel {

uint32_t MurmurHash2(const void* key, int length, uint32_t seed) {
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    uint32_t h = seed ^ static_cast<uint32_t>(length);
    const unsigned char* data = static_cast<const unsigned char*>(key);

    while (length >= 4) {
        // Little-endian word, whatever the processor: the codes depend on it.
        uint32_t k = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        length -= 4;
    }
    // A 5-byte key takes one pass of the loop and then case 1; with nothing left over, h goes on
    // unchanged.
    switch (length) {
        case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
        case 1: h ^= data[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

}  // namespace kestrel
