#pragma once
// What the candidate stages (the in-process index's and the server catalog's, PairKeys) and
// the whole-song offset search (OffsetSearch) share: songs numbered densely as their
// postings come, and each short-listed song's best offset from the votes of its postings,
// counting the votes within the tolerance either side.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "service/MatchSource.h"

namespace kestrel {

namespace VoteCounter {

// One posting's vote: the song's place in a short list << 32 | the offset it implies
// plus kOffsetBias, and its weight.
struct Vote {
    uint64_t key;
    float weight;
    // Ties by weight, so that a run's weights are summed in one order whatever order the
    // postings came in (segments, shards).
    bool operator<(const Vote& other) const { return key != other.key ? key < other.key : weight < other.weight; }
};
constexpr int64_t kOffsetBias = int64_t{1} << 24;
// Each short-listed song's best offset, counting the votes within `tolerance` either
// side; sorts `votes`. Indexed by short-list place; songs without votes have none.
std::vector<Candidate> bestOffsets(std::vector<Vote>& votes, size_t songs, int tolerance);
// Each song's best offset more than `apart` from its best in `best`, from votes sorted by
// bestOffsets; songs without one have none (no votes).
std::vector<Candidate> runnersUp(const std::vector<Vote>& sortedVotes, const std::vector<Candidate>& best,
                                 int tolerance, int apart);

// Songs by a dense number, in order of first sight, so that per-song sums are plain
// arrays. Song ids are mostly small: a table by id, kept per thread, finds the numbers in
// one step; larger ids go through a hash map.
class SongNumbers {
public:
    SongNumbers();
    ~SongNumbers();
    SongNumbers(const SongNumbers&) = delete;
    SongNumbers& operator=(const SongNumbers&) = delete;

    // Inline: the candidate stage numbers every posting it reads.
    uint32_t of(int64_t track) {
        const auto id = static_cast<uint64_t>(track);
        if (id >= table.size()) return ofOther(track);
        int32_t& number = table[id];
        if (number < 0) {
            number = static_cast<int32_t>(seen.size());
            seen.push_back(track);
        }
        return static_cast<uint32_t>(number);
    }
    const std::vector<int64_t>& songs() const { return seen; }

private:
    uint32_t ofOther(int64_t track);  // an id past the table: it grows, or the map takes it

    std::vector<int32_t>& table;  // the thread's, by id
    std::unordered_map<int64_t, uint32_t> large;
    std::vector<int64_t> seen;
};

}  // namespace VoteCounter
}  // namespace kestrel
