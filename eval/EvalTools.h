#pragma once
// What the evaluation tools share: decoded PCM read back, codes made as a client's
// generator makes them, white noise of the usual definition, and the matcher's knobs from
// KESTREL_TUNING. Header-only: only the tools under eval/ include it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/Fingerprint.h"
#include "codegen/WhitenedAnalysis.h"
#include "service/Matcher.h"

namespace kestrel::eval {

// Raw little-endian 32-bit floats; empty when the file cannot be read.
inline std::vector<float> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const auto size = static_cast<size_t>(in.tellg());
    std::vector<float> pcm(size / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
    return pcm;
}

// Where excerpts of a track of `size` samples are drawn from: its sound, [first, last]
// seconds as the development set's manifest gives it, as samples [first, end).
struct SoundSpan {
    size_t first = 0;
    size_t end = 0;
};
inline SoundSpan soundSpan(double firstSeconds, double lastSeconds, size_t size) {
    const size_t first = std::min(size, static_cast<size_t>(firstSeconds * 11025));
    return {first, std::clamp(static_cast<size_t>(lastSeconds * 11025), first, size)};
}

inline std::vector<FPCode> codesOf(const std::vector<float>& pcm) {
    WhitenedAnalysis whitened(pcm.data(), static_cast<unsigned int>(pcm.size()));
    Fingerprint fingerprint(&whitened.analysis(), 0);
    fingerprint.Compute();
    return fingerprint.getCodes();
}

// White noise at snrDb below the excerpt's power, as it reaches the generator's band when
// it was added over the whole 44.1 kHz band: a quarter of it (the music's own power above
// 5.5 kHz, a few per cent, is not counted).
inline void addNoise(std::vector<float>& pcm, double snrDb, std::mt19937& random) {
    double power = 0;
    for (float v : pcm) power += double(v) * v;
    power /= static_cast<double>(std::max<size_t>(1, pcm.size()));
    const double sigma = std::sqrt(power / std::pow(10.0, snrDb / 10.0) / 4.0);
    std::normal_distribution<double> noise(0.0, sigma);
    for (float& v : pcm) v = static_cast<float>(v + noise(random));
}

// Knobs for measurement, e.g. "onsetTolerance=2 candidates=20".
inline MatcherTuning tuningFrom(const std::string& text) {
    MatcherTuning tuning;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = word.substr(0, equals);
        const double value = std::stod(word.substr(equals + 1));
        if (key == "bandSets") {
            // bandSets=255 (all bands only), bandSets=255+31, ...
            tuning.bandSets.clear();
            std::istringstream sets(word.substr(equals + 1));
            for (std::string set; std::getline(sets, set, '+');) tuning.bandSets.push_back(static_cast<uint8_t>(std::stoi(set)));
        } else if (key == "heardCoincidence") tuning.heardCoincidence = value;
        else if (key == "onsetTolerance") tuning.onsetTolerance = static_cast<int>(value);
        else if (key == "tolerance") tuning.tolerance = static_cast<int>(value);
        else if (key == "candidates") tuning.candidates = static_cast<size_t>(value);
        else if (key == "firstVerified") tuning.firstVerified = static_cast<size_t>(value);
        else if (key == "wholeSongSearches") tuning.wholeSongSearches = static_cast<size_t>(value);
        else if (key == "minSignificance" || key == "minScore") tuning.minSignificance = value;
        else if (key == "minMargin") tuning.minMargin = value;
        else if (key == "codeShareSignificance") tuning.codeShareSignificance = value;
        else if (key == "minCodeShare") tuning.minCodeShare = value;
        else if (key == "minSharedCodes") tuning.minSharedCodes = static_cast<int>(value);
        else if (key == "minSpread") tuning.minSpread = value;
        else if (key == "minOther") tuning.minOther = value;
        else if (key == "otherWaiverShare") tuning.otherWaiverShare = value;
        else if (key == "momentDependence") tuning.momentDependence = value;
        else if (key == "spreadParts") tuning.spreadParts = static_cast<int>(value);
        else if (key == "beatShare") tuning.beatShare = value;
        else if (key == "metronomicWeight") tuning.metronomicWeight = value;
        else if (key == "dependence") tuning.dependence = value;
        else if (key == "shiftLimit") tuning.shiftLimit = static_cast<int>(value);
        else if (key == "commonCodeFactor") tuning.commonCodeFactor = value;
    }
    return tuning;
}

// The same from KESTREL_TUNING.
inline MatcherTuning tuningFromEnvironment() {
    const char* text = std::getenv("KESTREL_TUNING");
    return tuningFrom(text ? text : "");
}

// Options come as "--flag value" pairs. The exit code to stop with at once (0 after --help,
// 2 for a flag without its value), or -1 to go on: a long run must not start on a typo.
inline int stopBeforeOptions(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "option %s needs a value\n%s", argv[argc - 1], usage);
        return 2;
    }
    return -1;
}

}  // namespace kestrel::eval
