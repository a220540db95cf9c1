/*
 * Makes keys of two codes heard at the same time and uses them to find the songs, and the offsets
 * in them, that a query matches. A table of the gaps each code can come from tells which codes at
 * one time may share a band and first gap, and pairs of those codes are hashed into keys. A query
 * passes through lookup, which lists the rows to fetch, then Gathered, which collects them by key,
 * then candidates, which ranks songs by shared keys and lets the best ones vote on offsets.
 * Gathered and candidates must be given the same Lookup, because its sorted key order ties the
 * lists to the query keys.
 */
#include "service/PairKeys.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "codegen/Fingerprint.h"
#include "service/VoteCounter.h"

namespace kestrel::PairKeys {
namespace {

// A fixed 64-bit mix (the keys are stored, so it never changes).
uint64_t mix(uint64_t x) {
    // Each step can be undone (a shift folded in, a multiplication by an odd number), so different
    // inputs never give the same result; two pairs of codes can share a key only through the later
    // cut to kKeyBits.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// A code of a gap pair with a known preimage: its band and first gap, its second gap.
struct Gaps {
    uint32_t first;   // band << 8 | first gap
    uint32_t second;  // second gap
    uint32_t code;
    // Orders by first, then second, then code, which puts the codes of one band and first gap side
    // by side once sorted.
    auto operator<=>(const Gaps&) const = default;
};

// Every code's preimages (band << 16 | first gap << 8 | second gap) for the gaps below
// kLongestGap but the pair (0, 0), which the generator makes of triples it cannot form:
// those of code c are gaps[first[c]] to gaps[first[c + 1]].
struct Preimages {
    std::vector<uint32_t> first;
    std::vector<uint32_t> gaps;
};
// The table is built on the first call and shared by all later ones; initialization of a
// function's static is thread-safe. For example band 2 with gaps 5 and 9 is stored as 2 << 16 | 5
// << 8 | 9 = 132361, from which >> 8 gives 517 (band 2, first gap 5) and & 0xFF gives 9.
const Preimages& preimages() {
    static_assert(kLongestGap <= 256, "gaps are kept in a byte each");
    static const Preimages table = [] {
        std::vector<uint64_t> known;  // code << 32 | preimage
        known.reserve(size_t{8} * kLongestGap * kLongestGap);
        for (unsigned band = 0; band < 8; ++band)
            for (unsigned q1 = 0; q1 < kLongestGap; ++q1)
                for (unsigned q2 = q1 == 0 ? 1 : 0; q2 < kLongestGap; ++q2) {
                    const uint64_t code = static_cast<uint32_t>(Fingerprint::hashGaps(q1, q2, band)) & KeyRows::kCodeMask;
                    known.push_back(code << 32 | band << 16 | q1 << 8 | q2);
                }
        std::sort(known.begin(), known.end());
        Preimages result;
        result.first.assign(size_t{1} << KeyRows::kCodeBits | 1, 0);
        result.gaps.reserve(known.size());
        for (uint64_t item : known) {
            // Counts go one place up so that the running sum below turns them into start
            // positions: preimages of codes 0, 0 and 2 give counts 0, 2, 0, 1 and then 0, 2, 2, 3,
            // where code 1 has the empty range 2 to 2.
            ++result.first[(item >> 32) + 1];
            result.gaps.push_back(static_cast<uint32_t>(item));
        }
        for (size_t c = 1; c < result.first.size(); ++c) result.first[c] += result.first[c - 1];
        return result;
    }();
    return table;
}

}  // namespace

// Songs and queries must be keyed with the same keepOneIn to keep the same pairs; 0 counts as 1
// and keeps them all. The entries may come in any order and with duplicates, and the result is
// sorted by key, then time, without duplicates.
std::vector<IndexEntry> of(const std::vector<IndexEntry>& entries, uint32_t keepOneIn) {
    const Preimages& known = preimages();
    std::vector<IndexEntry> byTime = entries;
    std::sort(byTime.begin(), byTime.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
    byTime.erase(std::unique(byTime.begin(), byTime.end()), byTime.end());
    const uint64_t keep = std::max<uint32_t>(1, keepOneIn);
    std::vector<IndexEntry> keys;
    std::vector<Gaps> found, run;
    for (size_t i = 0; i < byTime.size();) {
        const uint32_t time = byTime[i].time;
        found.clear();
        for (; i < byTime.size() && byTime[i].time == time; ++i) {
            const uint32_t code = byTime[i].code & KeyRows::kCodeMask;
            for (uint32_t p = known.first[code]; p < known.first[code + 1]; ++p)
                found.push_back({known.gaps[p] >> 8, known.gaps[p] & 0xFF, code});
        }
        std::sort(found.begin(), found.end());
        // Codes that differ only outside kCodeMask are equal by now and would otherwise be paired
        // twice.
        found.erase(std::unique(found.begin(), found.end()), found.end());
        // One run per band and first gap, its codes by second gap.
        for (size_t a = 0; a < found.size();) {
            size_t end = a;
            while (end < found.size() && found[end].first == found[a].first) ++end;
            run.assign(found.begin() + static_cast<std::ptrdiff_t>(a), found.begin() + static_cast<std::ptrdiff_t>(end));
            a = end;
            if (run.size() > kCodesPerOnset) {
                // The number of pairs grows with the square of the run, hence the cap. Choosing by
                // the mixed code rather than by position makes the choice depend on the codes
                // alone, so a query and a song with the same run keep the same ones. The second
                // sort restores the order by second gap that the pairing needs.
                std::sort(run.begin(), run.end(), [](const Gaps& x, const Gaps& y) { return mix(x.code) < mix(y.code); });
                run.resize(kCodesPerOnset);
                std::sort(run.begin(), run.end());
            }
            for (size_t x = 0; x < run.size(); ++x)
                for (size_t y = x + 1; y < run.size(); ++y) {
                    // A code with two preimages in this run must not be paired with itself.
                    if (run[x].second == run[y].second || run[x].code == run[y].code) continue;
                    // The code with the smaller second gap takes the high bits, so the same two
                    // codes under the same gaps hash alike whatever order they arrived in.
                    const uint64_t hash = mix(uint64_t{run[x].code} << KeyRows::kCodeBits | run[y].code);
                    // The remainder decides whether a pair is kept and the top bits become its
                    // key. With keep at 4, a hash of 12 stays and 13 is dropped, and this falls
                    // out the same for every song and query.
                    if (hash % keep == 0) keys.push_back({static_cast<uint32_t>(hash >> (64 - KeyRows::kKeyBits)), time});
                }
        }
    }
    std::sort(keys.begin(), keys.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.code != y.code ? x.code < y.code : x.time < y.time;
    });
    // Two codes can meet in several runs of one onset, as each may have preimages in several
    // bands, and then give the same key and time more than once.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Adds the query's rarest single codes to its pair keys, marked with kPlainCode so that both kinds
// fit in one sorted list. Pair keys weigh 1, single codes their given weight. Throws when weights
// or counts are not parallel to entries.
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
        // Counts ascend, so once one does not fit no later one can: with a budget of 20, counts 5
        // and 10 are taken and 40 ends the loop.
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
        // The keys are sorted by code, so comparing with the last value is enough to list each one
        // once, though the query may have it at several times.
        if (list.empty() || list.back() != value) list.push_back(value);
    }
    return result;
}

// Allows 64 times the mean number of entries per key value, and never less than 256, a floor that
// holds up to a mean of 4. Multiplying before the shift keeps the fraction of a small mean.
size_t commonLimit(size_t catalogEntries) {
    return std::max<size_t>(256, 64 * catalogEntries >> KeyRows::kKeyBits);
}

// Relies on the lookup's keys being sorted by code: repeats are then adjacent, and the resulting
// list can be searched by halving in add.
Gathered::Gathered(const Lookup& lookup) {
    for (const IndexEntry& key : lookup.keys)
        if (keys.empty() || keys.back() != key.code) keys.push_back(key.code);
    lists.resize(keys.size());
}

// Rows of one key tend to come in a row, so the last slot found is remembered, also when there was
// none. A key the lookup did not ask for is ignored; a single code must be passed with its
// kPlainCode mark.
void Gathered::add(uint32_t key, int64_t track, uint32_t time) {
    if (key != lastKey) {
        lastKey = key;
        const auto found = std::lower_bound(keys.begin(), keys.end(), key);
        lastSlot = found != keys.end() && *found == key ? static_cast<size_t>(found - keys.begin()) : kNone;
    }
    if (lastSlot != kNone) lists[lastSlot].push_back({track, time});
}

std::vector<Candidate> candidates(const Lookup& lookup, const Gathered& gathered, size_t limit, int tolerance,
                                  size_t shortlist, size_t commonLimit, double runnerUpShare) {
    const std::vector<IndexEntry>& queryKeys = lookup.keys;
    const std::vector<float>& weights = lookup.weights;
    // A key whose rows came from several segments is sorted by song, then time, in a copy;
    // the other lists are read where they are (a large catalog's query gathers megabytes).
    std::vector<std::vector<Gathered::Posting>> sortedCopies;
    // byKey holds pointers to these elements, which a reallocation would leave dangling.
    sortedCopies.reserve(gathered.lists.size());
    std::vector<const std::vector<Gathered::Posting>*> byKey;
    for (const auto& list : gathered.lists) {
        if (std::is_sorted(list.begin(), list.end())) {
            byKey.push_back(&list);
            continue;
        }
        sortedCopies.push_back(list);
        std::sort(sortedCopies.back().begin(), sortedCopies.back().end());
        byKey.push_back(&sortedCopies.back());
    }
    auto lists = [&](size_t slot) -> const std::vector<Gathered::Posting>& { return *byKey[slot]; };
    VoteCounter::SongNumbers numbering;
    std::vector<std::vector<uint32_t>> numbers(byKey.size());
    for (size_t k = 0; k < byKey.size(); ++k) {
        numbers[k].reserve(lists(k).size());
        for (const Gathered::Posting& posting : lists(k)) numbers[k].push_back(numbering.of(posting.track));
    }
    const std::vector<int64_t>& songs = numbering.songs();

    // The slot of each query key, or none when it says too little.
    std::vector<size_t> slotOf(queryKeys.size(), Gathered::kNone);
    // Both lists ascend by code and hold the same codes, so the slot only moves forward and needs
    // no bounds check.
    for (size_t k = 0, slot = 0; k < queryKeys.size(); ++k) {
        while (gathered.keys[slot] != queryKeys[k].code) ++slot;
        // Only pair keys can be too common; single codes were already limited by the budget in
        // lookup.
        const bool common = !(queryKeys[k].code & kPlainCode) && lists(slot).size() > commonLimit;
        if (!common && weights[k] > 0.0f) slotOf[k] = slot;
    }
    // Each key a song shares with the query counts once, however often it recurs.
    std::vector<float> hits(songs.size(), 0.0f);
    for (size_t k = 0; k < queryKeys.size(); ++k) {
        // Query keys of one code are adjacent and share a slot, so comparing with the previous one
        // skips the repeats.
        if (slotOf[k] == Gathered::kNone || (k > 0 && slotOf[k] == slotOf[k - 1])) continue;
        const auto& list = lists(slotOf[k]);
        const auto& number = numbers[slotOf[k]];
        for (size_t p = 0; p < list.size(); ++p)
            if (p == 0 || list[p].track != list[p - 1].track) hits[number[p]] += weights[k];
    }
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < songs.size(); ++i)
        if (hits[i] > 0) order.push_back(i);
    const size_t keep = std::min(order.size(), std::max(shortlist, limit));
    // Ties go to the smaller song id, so the order of the rows cannot change the shortlist.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](uint32_t x, uint32_t y) { return hits[x] != hits[y] ? hits[x] > hits[y] : songs[x] < songs[y]; });
    order.resize(keep);
    std::vector<int32_t> position(songs.size(), -1);
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int32_t>(i);

    // A key that recurs in a song votes for each of its times there with a share of its
    // weight, so that a song's repeated passages do not outvote the one the query is from.
    std::vector<VoteCounter::Vote> votes;
    for (size_t k = 0; k < queryKeys.size(); ++k) {
        if (slotOf[k] == Gathered::kNone) continue;
        const auto& list = lists(slotOf[k]);
        const auto& number = numbers[slotOf[k]];
        for (size_t p = 0; p < list.size();) {
            size_t end = p;
            while (end < list.size() && list[end].track == list[p].track) ++end;
            const int32_t place = position[number[p]];
            if (place >= 0)
                for (size_t q = p; q < end; ++q) {
                    // The offset shares a 64-bit word with the song's place above it, so the bias
                    // has to keep it from going negative, or its sign bits would overwrite the
                    // place. Song time 500 against query time 120 gives 380 plus the bias.
                    const int64_t offset = static_cast<int64_t>(list[q].time) - queryKeys[k].time + VoteCounter::kOffsetBias;
                    votes.push_back({static_cast<uint64_t>(place) << 32 | static_cast<uint64_t>(offset),
                                     weights[k] / static_cast<float>(end - p)});
                }
            p = end;
        }
    }
    std::vector<Candidate> best = VoteCounter::bestOffsets(votes, order.size(), tolerance);
    std::vector<size_t> places;
    for (size_t i = 0; i < order.size(); ++i) {
        // The votes know a song only by its place in the shortlist, so its id is filled in here.
        best[i].trackId = songs[order[i]];
        if (best[i].votes > 0) places.push_back(i);
    }
    const size_t kept = std::min(places.size(), limit);
    std::partial_sort(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(kept), places.end(),
                      [&](size_t x, size_t y) {
                          return best[x].weight != best[y].weight ? best[x].weight > best[y].weight
                                                                  : best[x].trackId < best[y].trackId;
                      });
    places.resize(kept);
    std::vector<Candidate> result;
    for (size_t place : places) result.push_back(best[place]);
    if (runnerUpShare > 0.0) {
        // Few keys survive a noisy query, and a stray one can outvote the right offset by
        // a vote: a song's next offset, when nearly as strong, is verified too.
        const std::vector<Candidate> second = VoteCounter::runnersUp(votes, best, tolerance, runnerUpApart);
        for (size_t place : places)
            if (second[place].votes > 0 && second[place].weight >= runnerUpShare * best[place].weight) {
                Candidate next = second[place];
                next.trackId = best[place].trackId;
                // Runners-up follow all the best offsets, so a song can appear twice and the
                // result can exceed limit, up to double. With a share of 0.5 and a best weight of
                // 10, a second offset needs at least 5.
                result.push_back(next);
            }
    }
    return result;
}

}  // namespace kestrel::PairKeys
