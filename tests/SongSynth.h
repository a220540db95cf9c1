#pragma once
// Distinct synthetic songs for the catalog tests: a seeded random melody over a bass line
// and a drum pattern at a seeded tempo, played a little unevenly as people play (a steady
// machine beat is the same in every song), written as a 16-bit mono WAV. Two seeds give two
// songs that share no passage; the same seed gives the same samples. Header-only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace kestrel::test {

// How the song is played: by people, a little unevenly and with the drum pattern varying
// from bar to bar, or by a machine, exactly on the beat (the songs that stored index
// digests were recorded with).
enum class Playing { Human, Machine };

inline std::vector<float> synthSong(double seconds, unsigned seed, int rate = 22050, Playing playing = Playing::Human) {
    std::mt19937 random(seed);
    const double beat = 60.0 / std::uniform_real_distribution<double>(84.0, 150.0)(random);
    const size_t count = static_cast<size_t>(seconds * rate);
    std::vector<float> pcm(count, 0.0f);
    auto addNote = [&](double start, double length, double frequency, double level, double decay) {
        const size_t first = static_cast<size_t>(start * rate);
        const size_t last = std::min(count, first + static_cast<size_t>(length * rate));
        for (size_t i = first; i < last; ++i) {
            const double t = static_cast<double>(i - first) / rate;
            const double envelope = level * std::exp(-t * decay) * std::min(1.0, t * 400.0);
            pcm[i] += static_cast<float>(envelope * (std::sin(2 * M_PI * frequency * t) +
                                                     0.4 * std::sin(4 * M_PI * frequency * t)));
        }
    };
    std::uniform_int_distribution<int> step(0, 14);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int scale[15] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16, 17, 19, 21, 23, 24};
    std::normal_distribution<double> jitter(0.0, 0.012);
    bool kickOnOffBeat = false;
    for (double grid = 0; grid < seconds; grid += beat / 2) {
        const int beatIndex = static_cast<int>(std::lround(grid / (beat / 2)));
        const bool human = playing == Playing::Human;
        if (human && beatIndex % 8 == 0) kickOnOffBeat = unit(random) < 0.5;  // the pattern changes from bar to bar
        const double t = human ? std::max(0.0, grid + jitter(random)) : grid;
        // Melody: eighth notes, some left out, so the rhythm is the song's own.
        if (unit(random) < 0.75) addNote(t, beat, 440.0 * std::pow(2.0, scale[step(random)] / 12.0), 0.25, 5.0);
        if (beatIndex % 4 == 0) addNote(t, beat * 2, 110.0 * std::pow(2.0, scale[step(random) % 8] / 12.0), 0.3, 2.0);
        // Drums: a kick on the beat, a noise snare on some off-beats.
        if (beatIndex % 2 == 0 || (kickOnOffBeat && beatIndex % 8 == 5)) addNote(t, 0.15, 60.0, 0.5, 25.0);
        if (beatIndex % 4 == 3 || unit(random) < 0.2) {
            const size_t first = static_cast<size_t>(t * rate);
            for (size_t i = first; i < std::min(count, first + static_cast<size_t>(0.08 * rate)); ++i)
                pcm[i] += static_cast<float>(0.2 * noise(random) * std::exp(-static_cast<double>(i - first) / rate * 40.0));
        }
    }
    float peak = 1e-6f;
    for (float v : pcm) peak = std::max(peak, std::fabs(v));
    for (float& v : pcm) v *= 0.8f / peak;
    return pcm;
}

// Writes mono float samples as a 16-bit PCM WAV file.
inline void writeWav(const std::filesystem::path& path, const std::vector<float>& pcm, int rate = 22050) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4);
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(static_cast<uint32_t>(rate));
    put32(static_cast<uint32_t>(rate * 2));
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(bytes);
    for (float v : pcm) put16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f))));
}

inline void makeSong(const std::filesystem::path& path, double seconds, unsigned seed) {
    writeWav(path, synthSong(seconds, seed));
}

// `count` different songs 00.wav, 01.wav, ... of `seconds` each in `folder`.
inline void makeSongs(const std::filesystem::path& folder, int count, double seconds, unsigned firstSeed) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%02d.wav", i);
        makeSong(folder / name, seconds, firstSeed + static_cast<unsigned>(i));
    }
}

}  // namespace kestrel::test
