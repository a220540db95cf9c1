#pragma once
// The server catalog's candidate stage. A plain code's postings grow with the catalog, so
// a query cannot read them all; it reads two kinds of rare keys instead: pairs of codes
// of one onset (its codes share its time, so the query forms the same pairs, and a pair
// is far rarer than either code), and its rarest plain codes, within a budget of
// postings. Both vote for (song, offset) in one count.
//
// A code is the hash of its band and two onset gaps, and gaps are short: every code of a
// gap below 256 units has a known preimage, so the pairs of one onset are found from the
// codes alone, in the catalog's stored data as in a query. The codes of one band and
// time whose first gap is the same are those of one onset (the generator's triples that
// start from its next onset); each of them is paired with those of a longer second gap.
// Such a pair lives as long as that onset's next few onsets do, where a pair of any two
// codes at one time needs two bands' onsets to keep their times.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "service/Catalog.h"
#include "service/KeyRows.h"
#include "service/MatchSource.h"

namespace kestrel::PairKeys {

// Every pair is kept (chosen on the development set for recall against storage,
// docs/postgresql.md); the catalog's keys are made with it, so changing it, or the key's
// hash, means rebuilding them.
constexpr uint32_t kKeepOneIn = 1;
// Gaps of the preimages known, in code units (about 5.9 s).
constexpr unsigned kLongestGap = 256;
// An onset with more codes of one first gap than this (restart windows that each heard
// other onsets after it) pairs some of them only, the same ones on both sides, chosen
// by hash, so that no song's keys grow with the square of a crowded moment.
constexpr size_t kCodesPerOnset = 16;
// Marks a plain code among the keys of one count.
constexpr uint32_t kPlainCode = 1u << 31;

// (key, time) of every kept pair of one onset's codes, sorted by (key, time) without
// repeats; `entries` in any order.
std::vector<IndexEntry> of(const std::vector<IndexEntry>& entries, uint32_t keepOneIn = kKeepOneIn);

// What one query looks up.
struct Lookup {
    std::vector<IndexEntry> keys;  // pair keys and plain codes (| kPlainCode), sorted
    std::vector<float> weights;    // parallel to keys: 1 a pair, the matcher's weight a code
    std::vector<uint32_t> pairs;   // the distinct pair keys, ascending
    std::vector<uint32_t> codes;   // the distinct plain codes followed, ascending
};
// `weights` and `counts` parallel to `entries` (the matcher's); the rarest codes of
// weight > 0 are followed while their postings fit in `codeBudget`.
Lookup lookup(const std::vector<IndexEntry>& entries, const std::vector<float>& weights,
              const std::vector<uint32_t>& counts, size_t codeBudget, uint32_t keepOneIn = kKeepOneIn);

// Pair keys with more postings than this say little: 64 times the mean of a catalog of
// `catalogEntries` (code, time) entries, which has about as many pairs.
size_t commonLimit(size_t catalogEntries);

// The postings of a lookup's keys, gathered as rows arrive.
class Gathered {
public:
    explicit Gathered(const Lookup& lookup);
    // One posting of `key` (a pair key, or a code | kPlainCode); others are ignored. Rows
    // come key by key: the slot of the last key is kept.
    void add(uint32_t key, int64_t track, uint32_t time);

    struct Posting {
        int64_t track;
        uint32_t time;
        bool operator<(const Posting& other) const {
            return track != other.track ? track < other.track : time < other.time;
        }
    };
    static constexpr size_t kNone = SIZE_MAX;
    std::vector<uint32_t> keys;               // the lookup's distinct keys, ascending
    std::vector<std::vector<Posting>> lists;  // per key

private:
    uint32_t lastKey = UINT32_MAX;
    size_t lastSlot = kNone;
};

// At most `limit` candidates, one per song, best first. Each key a song shares counts its
// weight once for the short list of `shortlist` songs; a key that recurs in a song votes
// for each of its offsets with a share of its weight. A pair key of more postings than
// `commonLimit` is not counted. With `runnerUpShare`, a kept song's best other offset
// (more than runnerUpApart away) whose votes weigh at least that share of its best
// follows the best ones, as a candidate of its own.
constexpr int runnerUpApart = 4;
std::vector<Candidate> candidates(const Lookup& lookup, const Gathered& gathered, size_t limit, int tolerance,
                                  size_t shortlist, size_t commonLimit, double runnerUpShare = 0.0);

}  // namespace kestrel::PairKeys
