#include "service/QueryAnalysis.h"

#include <algorithm>

namespace kestrel {
namespace {

const std::array<int, 8>& placeholders() {
    static const std::array<int, 8> codes = [] {
        std::array<int, 8> result{};
        for (unsigned int b = 0; b < 8; ++b) result[b] = Fingerprint::hashGaps(0, 0, b);
        return result;
    }();
    return codes;
}

int placeholderBand(int code) {
    const auto& codes = placeholders();
    for (unsigned int b = 0; b < 8; ++b)
        if (codes[b] == code) return static_cast<int>(b);
    return -1;
}

}  // namespace

int QueryAnalysis::placeholderCode(unsigned int band) { return placeholders()[band & 7]; }

QueryAnalysis::QueryAnalysis(const std::vector<FPCode>& codes) {
    uniqueEntries.reserve(codes.size());
    for (const FPCode& code : codes) {
        if (placeholderBand(code.code) >= 0 || code.frame > kLatestTime) continue;
        uniqueEntries.push_back({static_cast<uint32_t>(code.code) & 0xFFFFFu, code.frame});
    }
    std::sort(uniqueEntries.begin(), uniqueEntries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.code != y.code ? x.code < y.code : x.time < y.time;
    });
    uniqueEntries.erase(std::unique(uniqueEntries.begin(), uniqueEntries.end()), uniqueEntries.end());
    if (uniqueEntries.size() > kMostEntries) {
        // Far more than any excerpt gives: keep the earliest.
        std::stable_sort(uniqueEntries.begin(), uniqueEntries.end(),
                         [](const IndexEntry& x, const IndexEntry& y) { return x.time < y.time; });
        uniqueEntries.resize(kMostEntries);
        std::sort(uniqueEntries.begin(), uniqueEntries.end(), [](const IndexEntry& x, const IndexEntry& y) {
            return x.code != y.code ? x.code < y.code : x.time < y.time;
        });
    }

    // Groups of six; a group whose last five codes are all one band's placeholder closes
    // that band, and every group since the previous close belongs to it.
    if (codes.empty() || codes.size() % 6 != 0) return;
    std::array<std::vector<uint32_t>, 8> found;
    std::vector<uint32_t> pending;
    int previousBand = -1;
    for (size_t g = 0; g < codes.size(); g += 6) {
        pending.push_back(codes[g].frame);
        const int band = placeholderBand(codes[g + 1].code);
        bool closes = band >= 0;
        for (size_t k = 2; closes && k < 6; ++k) closes = codes[g + k].code == codes[g + 1].code;
        for (size_t k = 0; k < 6; ++k)
            if (codes[g + k].frame != codes[g].frame) return;
        if (!closes) continue;
        if (band <= previousBand || pending.size() < 1) return;
        found[static_cast<size_t>(band)] = pending;
        pending.clear();
        previousBand = band;
    }
    if (!pending.empty()) return;
    for (auto& times : found) {
        for (size_t i = 1; i < times.size(); ++i)
            if (times[i] < times[i - 1]) return;
        times.erase(std::unique(times.begin(), times.end()), times.end());
        times.erase(std::upper_bound(times.begin(), times.end(), kLatestTime), times.end());
    }
    bandOnsets = std::move(found);
    layoutFound = true;
    for (unsigned int b = 0; b < 8; ++b) {
        for (uint32_t time : bandOnsets[b]) {
            int bands = 0;
            for (const auto& other : bandOnsets) {
                const auto near = std::lower_bound(other.begin(), other.end(), time > 0 ? time - 1 : 0);
                if (near != other.end() && *near <= time + 1) ++bands;
            }
            bandWeights[b].push_back(1.0f / static_cast<float>(std::max(bands, 1)));
        }
    }
}

size_t QueryAnalysis::onsetCount() const {
    size_t total = 0;
    for (const auto& times : bandOnsets) total += times.size();
    return total;
}

}  // namespace kestrel
