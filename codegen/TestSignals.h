#pragma once
// Deterministic test signals for the code generator's tests (no files needed).
#include <cmath>
#include <cstdint>
#include <vector>

namespace kestrel::test {

// White noise in [-amplitude, amplitude) from a fixed linear congruential generator.
inline std::vector<float> noise(size_t count, float amplitude = 0.5f, uint32_t seed = 12345) {
    std::vector<float> samples(count);
    uint32_t state = seed;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return samples;
}

// Notes with sharp attacks and decays on a beat, over several bands: a music-like signal
// with plenty of onsets, at 11025 samples per second.
inline std::vector<float> music(double seconds, uint32_t seed = 7) {
    const size_t count = static_cast<size_t>(seconds * 11025.0);
    std::vector<float> samples(count, 0.0f);
    const double notes[] = {220.0, 277.2, 329.6, 440.0, 554.4, 659.3, 880.0, 1318.5, 1760.0, 2637.0, 3520.0};
    uint32_t state = seed;
    const size_t beat = 11025 * 60 / 128 / 2;  // eighth notes at 128 beats per minute
    for (size_t start = 0; start < count; start += beat) {
        state = state * 1664525u + 1013904223u;
        const double frequency = notes[(state >> 16) % (sizeof notes / sizeof notes[0])];
        const double level = 0.15 + 0.1 * static_cast<double>((state >> 8) & 0xff) / 255.0;
        for (size_t n = 0; n < 3 * beat && start + n < count; ++n) {
            const double t = static_cast<double>(n) / 11025.0;
            samples[start + n] += static_cast<float>(level * std::exp(-6.0 * t) * std::sin(2.0 * M_PI * frequency * t));
        }
    }
    return samples;
}

}  // namespace kestrel::test
