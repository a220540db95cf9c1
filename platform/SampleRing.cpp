/*
 * Copies samples in and out of a power-of-two buffer, each transfer in at most two pieces. Each
 * side stores its own counter and just reads the other's. The counters are never wrapped to the
 * size; the mask turns them into positions.
 */
#include "platform/SampleRing.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {
size_t powerOfTwoAtLeast(size_t value) {
    size_t result = 1;
    while (result < value) result <<= 1;
    return result;
}
}  // namespace

// The members are initialised in the order of their declaration, and `mask` and `data` need `size`
// first.
SampleRing::SampleRing(size_t minimumSamples)
    : size(powerOfTwoAtLeast(std::max<size_t>(minimumSamples, 2))),
      mask(size - 1),
      data(new int16_t[size]) {}

size_t SampleRing::push(const int16_t* samples, size_t count, size_t granule) {
    const size_t head = written.load(std::memory_order_relaxed);
    // Acquire pairs with the release in pop(): the slots seen as free have really been copied out.
    const size_t tail = read.load(std::memory_order_acquire);
    // Unsigned subtraction gives the right fill even after the counters overflow.
    size_t n = std::min(count, size - (head - tail));
    if (granule > 1) n -= n % granule;
    const size_t start = head & mask;
    // With size 8, head 6 and n 4, two samples go to slots 6 and 7 and two to slots 0 and 1.
    const size_t first = std::min(n, size - start);
    std::memcpy(data.get() + start, samples, first * sizeof(int16_t));
    std::memcpy(data.get(), samples + first, (n - first) * sizeof(int16_t));
    // Stored after the copies, with release, so that the consumer never sees a count ahead of its
    // samples.
    written.store(head + n, std::memory_order_release);
    return n;
}

size_t SampleRing::pop(int16_t* samples, size_t maxCount) {
    const size_t tail = read.load(std::memory_order_relaxed);
    const size_t head = written.load(std::memory_order_acquire);
    const size_t n = std::min(maxCount, head - tail);
    const size_t start = tail & mask;
    const size_t first = std::min(n, size - start);
    std::memcpy(samples, data.get() + start, first * sizeof(int16_t));
    std::memcpy(samples + first, data.get(), (n - first) * sizeof(int16_t));
    read.store(tail + n, std::memory_order_release);
    return n;
}

size_t SampleRing::available() const {
    return written.load(std::memory_order_acquire) - read.load(std::memory_order_relaxed);
}

}  // namespace kestrel
