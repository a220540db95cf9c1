#pragma once
// A lock-free ring of 16-bit samples between exactly one producer thread and one
// consumer thread. The audio callback pushes into it without ever blocking; the file
// writer drains it at its own pace.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrel {

class SampleRing {
public:
    // Holds at least `minimumSamples`, rounded up to a power of two.
    explicit SampleRing(size_t minimumSamples);

    size_t capacity() const { return size; }

    // Producer side: copies as many of `count` samples as fit, in multiples of
    // `granule` (the channel count, so that a frame is never split); returns how many.
    size_t push(const int16_t* samples, size_t count, size_t granule = 1);
    // Consumer side: moves up to `maxCount` samples out; returns how many.
    size_t pop(int16_t* samples, size_t maxCount);
    // Samples waiting to be popped (exact only on the consumer's thread).
    size_t available() const;

private:
    size_t size;
    size_t mask;
    std::unique_ptr<int16_t[]> data;
    // Free-running counters; their difference is the fill.
    std::atomic<size_t> written{0};
    std::atomic<size_t> read{0};
};

}  // namespace kestrel
