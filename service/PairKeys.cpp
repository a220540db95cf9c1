#include "service/PairKeys.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "service/VoteCounter.h"

namespace kestrel::PairKeys {
namespace {

// A fixed 64-bit mix (the keys are stored, so it never changes).
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

std::vector<IndexEntry> of(const std::vector<IndexEntry>& entries, uint32_t keepOneIn) {
    std::vector<IndexEntry> byTime = entries;
    std::sort(byTime.begin(), byTime.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
    byTime.erase(std::unique(byTime.begin(), byTime.end()), byTime.end());
    const uint64_t keep = std::max<uint32_t>(1, keepOneIn);
    std::vector<IndexEntry> keys;
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < byTime.size();) {
        const uint32_t time = byTime[i].time;
        codes.clear();
        for (; i < byTime.size() && byTime[i].time == time; ++i) codes.push_back(byTime[i].code & KeyRows::kCodeMask);
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        if (codes.size() > kCodesPerTime) {
            std::sort(codes.begin(), codes.end(), [](uint32_t x, uint32_t y) { return mix(x) < mix(y); });
            codes.resize(kCodesPerTime);
            std::sort(codes.begin(), codes.end());
        }
        for (size_t a = 0; a < codes.size(); ++a)
            for (size_t b = a + 1; b < codes.size(); ++b) {
                const uint64_t hash = mix(uint64_t{codes[a]} << KeyRows::kCodeBits | codes[b]);
                if (hash % keep == 0) keys.push_back({static_cast<uint32_t>(hash >> (64 - KeyRows::kKeyBits)), time});
            }
    }
    std::sort(keys.begin(), keys.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.code != y.code ? x.code < y.code : x.time < y.time;
    });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

Lookup lookup(const std::vector<IndexEntry>& entries, const std::vector<float>& weights,
              const std::vector<uint32_t>& counts, size_t codeBudget, uint32_t keepOneIn) {
    if (weights.size() != entries.size() || counts.size() != entries.size())
        throw std::invalid_argument("one weight and one count per query entry");
    std::vector<std::pair<IndexEntry, float>> all;
    for (const IndexEntry& key : of(entries, keepOneIn)) all.push_back({key, 1.0f});
    std::vector<std::pair<uint32_t, size_t>> sized;  // (postings, entry)
    for (size_t e = 0; e < entries.size(); ++e)
        if (weights[e] > 0.0f && counts[e] > 0) sized.push_back({counts[e], e});
    std::sort(sized.begin(), sized.end());
    size_t spent = 0;
    for (const auto& [count, e] : sized) {
        if (spent + count > codeBudget) break;
        spent += count;
        all.push_back({{(entries[e].code & KeyRows::kCodeMask) | kPlainCode, entries[e].time}, weights[e]});
    }
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
        return x.first.code != y.first.code ? x.first.code < y.first.code : x.first.time < y.first.time;
    });
    Lookup result;
    for (const auto& [key, weight] : all) {
        if (!result.keys.empty() && result.keys.back() == key) continue;
        result.keys.push_back(key);
        result.weights.push_back(weight);
        std::vector<uint32_t>& list = key.code & kPlainCode ? result.codes : result.pairs;
        const uint32_t value = key.code & ~kPlainCode;
        if (list.empty() || list.back() != value) list.push_back(value);
    }
    return result;
}

size_t commonLimit(size_t catalogEntries) {
    return std::max<size_t>(256, 64 * catalogEntries >> KeyRows::kKeyBits);
}

std::vector<Candidate> candidates(const Lookup& lookup, std::vector<KeyPosting> postings, size_t limit, int tolerance,
                                  size_t shortlist, size_t commonLimit) {
    const std::vector<IndexEntry>& queryKeys = lookup.keys;
    const std::vector<float>& weights = lookup.weights;
    std::sort(postings.begin(), postings.end());
    // Songs by a dense number, in order of first sight.
    std::unordered_map<int64_t, uint32_t> numberOf;
    std::vector<int64_t> songs;
    std::vector<uint32_t> numbers(postings.size());
    for (size_t p = 0; p < postings.size(); ++p) {
        const auto [at, added] = numberOf.try_emplace(postings[p].track, static_cast<uint32_t>(songs.size()));
        if (added) songs.push_back(postings[p].track);
        numbers[p] = at->second;
    }
    struct Span {
        size_t from, to;
    };
    auto spanOf = [&](uint32_t key) {
        const auto [from, to] = std::equal_range(postings.begin(), postings.end(), KeyPosting{key, 0, 0},
                                                 [](const KeyPosting& x, const KeyPosting& y) { return x.code < y.code; });
        return Span{static_cast<size_t>(from - postings.begin()), static_cast<size_t>(to - postings.begin())};
    };
    auto tooCommon = [&](uint32_t key, const Span& span) {
        return !(key & kPlainCode) && span.to - span.from > commonLimit;
    };
    // Each key a song shares with the query counts once, however often it recurs.
    std::vector<float> hits(songs.size(), 0.0f);
    for (size_t k = 0; k < queryKeys.size(); ++k) {
        if (k > 0 && queryKeys[k].code == queryKeys[k - 1].code) continue;
        const Span span = spanOf(queryKeys[k].code);
        if (tooCommon(queryKeys[k].code, span)) continue;
        for (size_t p = span.from; p < span.to; ++p)
            if (p == span.from || postings[p].track != postings[p - 1].track) hits[numbers[p]] += weights[k];
    }
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < songs.size(); ++i)
        if (hits[i] > 0) order.push_back(i);
    const size_t keep = std::min(order.size(), std::max(shortlist, limit));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](uint32_t x, uint32_t y) { return hits[x] != hits[y] ? hits[x] > hits[y] : songs[x] < songs[y]; });
    order.resize(keep);
    std::vector<int32_t> position(songs.size(), -1);
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int32_t>(i);

    // A key that recurs in a song votes for each of its times there with a share of one
    // vote, so that a song's repeated passages do not outvote the one the query is from.
    std::vector<VoteCounter::Vote> votes;
    for (size_t k = 0; k < queryKeys.size(); ++k) {
        const IndexEntry& key = queryKeys[k];
        const Span span = spanOf(key.code);
        if (tooCommon(key.code, span) || weights[k] <= 0.0f) continue;
        for (size_t p = span.from; p < span.to;) {
            size_t end = p;
            while (end < span.to && postings[end].track == postings[p].track) ++end;
            const int32_t place = position[numbers[p]];
            if (place >= 0)
                for (size_t q = p; q < end; ++q) {
                    const int64_t offset = static_cast<int64_t>(postings[q].time) - key.time + VoteCounter::kOffsetBias;
                    votes.push_back({static_cast<uint64_t>(place) << 32 | static_cast<uint64_t>(offset),
                                     weights[k] / static_cast<float>(end - p)});
                }
            p = end;
        }
    }
    std::vector<Candidate> best = VoteCounter::bestOffsets(votes, order.size(), tolerance);
    for (size_t i = 0; i < order.size(); ++i) best[i].trackId = songs[order[i]];
    std::erase_if(best, [](const Candidate& c) { return c.votes == 0; });
    const size_t kept = std::min(best.size(), limit);
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(kept), best.end(),
                      [](const Candidate& x, const Candidate& y) {
                          return x.weight != y.weight ? x.weight > y.weight : x.trackId < y.trackId;
                      });
    best.resize(kept);
    return best;
}

}  // namespace kestrel::PairKeys
