#include "service/VoteCounter.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "service/KeyRows.h"

namespace kestrel {
namespace {

constexpr int64_t kDirectIds = int64_t{1} << 24;

}  // namespace

VoteCounter::VoteCounter(const std::vector<IndexEntry>& queryEntries, const std::vector<float>& weights,
                         const std::vector<uint32_t>& counts, size_t postingBudget, int chosenTolerance,
                         size_t chosenShortlist)
    : tolerance(chosenTolerance), shortlist(chosenShortlist) {
    if (weights.size() != queryEntries.size() || counts.size() != queryEntries.size())
        throw std::invalid_argument("one weight and one count per query entry");
    std::vector<std::pair<uint32_t, size_t>> sized;  // (postings, entry)
    for (size_t e = 0; e < queryEntries.size(); ++e)
        if (weights[e] > 0.0f && counts[e] > 0) sized.push_back({counts[e], e});
    std::sort(sized.begin(), sized.end());
    size_t spent = 0;
    for (const auto& [count, e] : sized) {
        if (spent + count > postingBudget) break;
        spent += count;
        followed.push_back({queryEntries[e].code & KeyRows::kKeyMask, queryEntries[e].time, weights[e], 0});
    }
    for (const Followed& entry : followed) lookedUp.push_back(entry.code);
    std::sort(lookedUp.begin(), lookedUp.end());
    lookedUp.erase(std::unique(lookedUp.begin(), lookedUp.end()), lookedUp.end());
    for (Followed& entry : followed)
        entry.slot = static_cast<size_t>(std::lower_bound(lookedUp.begin(), lookedUp.end(), entry.code) - lookedUp.begin());
    postings.resize(lookedUp.size());
}

std::vector<Candidate> VoteCounter::best(size_t limit) const {
    // Songs by a dense number of their own, in order of first sight, so that per-song sums
    // are plain arrays. Song ids are mostly small: a table by id finds the numbers in one
    // step; larger ids go through a hash map.
    thread_local std::vector<int32_t> numberOfId;
    std::unordered_map<int64_t, uint32_t> numberOfLargeId;
    std::vector<int64_t> songs;
    std::vector<std::vector<uint32_t>> numbers(postings.size());
    for (size_t c = 0; c < postings.size(); ++c) {
        numbers[c].reserve(postings[c].size());
        for (const Posting& posting : postings[c]) {
            uint32_t number;
            if (posting.track >= 0 && posting.track < kDirectIds) {
                const size_t id = static_cast<size_t>(posting.track);
                if (id >= numberOfId.size()) numberOfId.resize(std::max(id + 1, numberOfId.size() * 2), -1);
                if (numberOfId[id] < 0) {
                    numberOfId[id] = static_cast<int32_t>(songs.size());
                    songs.push_back(posting.track);
                }
                number = static_cast<uint32_t>(numberOfId[id]);
            } else {
                const auto [at, added] = numberOfLargeId.try_emplace(posting.track, static_cast<uint32_t>(songs.size()));
                if (added) songs.push_back(posting.track);
                number = at->second;
            }
            numbers[c].push_back(number);
        }
    }
    for (int64_t track : songs)
        if (track >= 0 && track < kDirectIds) numberOfId[static_cast<size_t>(track)] = -1;

    // Shared weight per song, to keep the offset histograms to a short list.
    std::vector<float> hits(songs.size(), 0.0f);
    for (const Followed& entry : followed)
        for (uint32_t number : numbers[entry.slot]) hits[number] += entry.weight;
    std::vector<uint32_t> order(songs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t keep = std::min(order.size(), std::max(shortlist, limit));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](uint32_t x, uint32_t y) { return hits[x] != hits[y] ? hits[x] > hits[y] : songs[x] < songs[y]; });
    order.resize(keep);
    std::vector<int32_t> position(songs.size(), -1);
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int32_t>(i);

    // Votes per (song, offset) of the short list, each query entry once.
    std::vector<Vote> votes;
    for (const Followed& entry : followed) {
        const std::vector<Posting>& list = postings[entry.slot];
        for (size_t i = 0; i < list.size(); ++i) {
            const int32_t p = position[numbers[entry.slot][i]];
            if (p < 0) continue;
            const int64_t offset = static_cast<int64_t>(list[i].time) - entry.time + kOffsetBias;
            votes.push_back({static_cast<uint64_t>(p) << 32 | static_cast<uint64_t>(offset), entry.weight});
        }
    }
    std::vector<Candidate> best = bestOffsets(votes, order.size(), tolerance);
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

std::vector<Candidate> VoteCounter::bestOffsets(std::vector<Vote>& votes, size_t songs, int tolerance) {
    std::sort(votes.begin(), votes.end());
    struct Run {
        uint64_t key;
        float weight;
        int count;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < votes.size();) {
        Run run{votes[i].key, 0.0f, 0};
        for (; i < votes.size() && votes[i].key == run.key; ++i) {
            run.weight += votes[i].weight;
            ++run.count;
        }
        runs.push_back(run);
    }
    // An offset scores the votes within the tolerance either side; the best per song.
    const uint64_t reach = static_cast<uint64_t>(tolerance);
    std::vector<Candidate> best(songs);
    for (size_t i = 0, lo = 0, hi = 0; i < runs.size(); ++i) {
        const uint64_t key = runs[i].key;
        while (runs[lo].key + reach < key) ++lo;
        while (hi < runs.size() && runs[hi].key <= key + reach) ++hi;
        double weight = 0;
        int count = 0;
        for (size_t k = lo; k < hi; ++k) {
            if ((runs[k].key >> 32) != (key >> 32)) continue;
            weight += runs[k].weight;
            count += runs[k].count;
        }
        Candidate& songBest = best[key >> 32];
        if (weight > songBest.weight) {
            songBest.weight = weight;
            songBest.votes = count;
            songBest.offset = static_cast<int>(static_cast<int64_t>(key & 0xFFFFFFFFu) - kOffsetBias);
        }
    }
    return best;
}

}  // namespace kestrel
