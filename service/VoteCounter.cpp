/*
 * Turns track ids into dense numbers, and votes into a best and a second offset per song. Both
 * offset searches fold equal keys into runs, slide a window over them and keep the heaviest sum
 * for each song. bestOffsets has to run before runnersUp, which relies on its sort order and its
 * results. The numbering borrows one table per thread, which SongNumbers fills and resets on
 * destruction.
 */
#include "service/VoteCounter.h"

#include <algorithm>
#include <cstdlib>

namespace kestrel::VoteCounter {
namespace {

// Caps the table at 2^24 four-byte entries, 64 MiB a thread.
constexpr int64_t kDirectIds = int64_t{1} << 24;

std::vector<int32_t>& numberOfId() {
    thread_local std::vector<int32_t> table;
    return table;
}

}  // namespace

// Two live objects on one thread would read each other's numbers through this table, so keep one
// at a time.
SongNumbers::SongNumbers() : table(numberOfId()) {}

uint32_t SongNumbers::ofOther(int64_t track) {
    if (track >= 0 && track < kDirectIds) {
        // Never past kDirectIds: larger ids stay with the map, one number each.
        table.resize(std::min(std::max(static_cast<size_t>(track) + 1, table.size() * 2), static_cast<size_t>(kDirectIds)), -1);
        // The table now covers the id and its new slots hold -1 (unseen), so this call cannot come
        // back here.
        return of(track);
    }
    const auto [at, added] = large.try_emplace(track, static_cast<uint32_t>(seen.size()));
    if (added) seen.push_back(track);
    return at->second;
}

// Resets just the ids seen, so the cost follows the query's songs and not the table's size.
SongNumbers::~SongNumbers() {
    // The table is left empty for the thread's next query.
    for (int64_t track : seen)
        if (track >= 0 && track < kDirectIds) table[static_cast<size_t>(track)] = -1;
}

namespace {

struct Run {
    uint64_t key;
    float weight;
    int count;
};

// Equal keys must be adjacent: sorted keys 5, 5, 9 give two runs, with counts 2 and 1.
std::vector<Run> runsOf(const std::vector<Vote>& votes) {
    std::vector<Run> runs;
    for (size_t i = 0; i < votes.size();) {
        Run run{votes[i].key, 0.0f, 0};
        for (; i < votes.size() && votes[i].key == run.key; ++i) {
            run.weight += votes[i].weight;
            ++run.count;
        }
        runs.push_back(run);
    }
    return runs;
}

// Calls `visit(key, weight, count)` for every offset that has votes, scoring the votes
// within the tolerance either side.
template <typename Visit>
void scoreOffsets(const std::vector<Run>& runs, int tolerance, Visit visit) {
    const uint64_t reach = static_cast<uint64_t>(tolerance);
    // Keys ascend, so both window ends only move forward. With tolerance 2 and offsets 10, 11 and
    // 14, offset 11 sums the first two and 14 only itself.
    for (size_t i = 0, lo = 0, hi = 0; i < runs.size(); ++i) {
        const uint64_t key = runs[i].key;
        while (runs[lo].key + reach < key) ++lo;
        while (hi < runs.size() && runs[hi].key <= key + reach) ++hi;
        double weight = 0;
        int count = 0;
        for (size_t k = lo; k < hi; ++k) {
            // Neighbouring songs' keys are numerically adjacent, so a window may reach across the
            // boundary.
            if ((runs[k].key >> 32) != (key >> 32)) continue;
            weight += runs[k].weight;
            count += runs[k].count;
        }
        visit(key, weight, count);
    }
}

// A low half of 16777206 gives -10.
int offsetOf(uint64_t key) { return static_cast<int>(static_cast<int64_t>(key & 0xFFFFFFFFu) - kOffsetBias); }

}  // namespace

std::vector<Candidate> bestOffsets(std::vector<Vote>& votes, size_t songs, int tolerance) {
    std::sort(votes.begin(), votes.end());
    // An offset scores the votes within the tolerance either side; the best per song.
    std::vector<Candidate> best(songs);
    scoreOffsets(runsOf(votes), tolerance, [&](uint64_t key, double weight, int count) {
        Candidate& songBest = best[key >> 32];
        if (weight > songBest.weight) {
            songBest.weight = weight;
            songBest.votes = count;
            songBest.offset = offsetOf(key);
        }
    });
    return best;
}

std::vector<Candidate> runnersUp(const std::vector<Vote>& sortedVotes, const std::vector<Candidate>& best,
                                 int tolerance, int apart) {
    std::vector<Candidate> second(best.size());
    scoreOffsets(runsOf(sortedVotes), tolerance, [&](uint64_t key, double weight, int count) {
        const size_t song = static_cast<size_t>(key >> 32);
        // With a best of 100 and `apart` 5, offsets 95 to 105 are skipped; 106 may still count
        // votes from inside that range.
        if (std::abs(offsetOf(key) - best[song].offset) <= apart) return;
        Candidate& songSecond = second[song];
        if (weight > songSecond.weight) {
            songSecond.weight = weight;
            songSecond.votes = count;
            songSecond.offset = offsetOf(key);
        }
    });
    return second;
}

}  // namespace kestrel::VoteCounter
