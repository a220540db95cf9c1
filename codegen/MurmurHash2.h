#pragma once
#include <cstdint>

namespace kestrel {

// The published 32-bit MurmurHash2 (multiplier 0x5bd1e995, shift 24); blocks are read
// as little-endian words whatever the processor, since the codes depend on it.
uint32_t MurmurHash2(const void* key, int length, uint32_t seed);

}  // namespace kestrel
