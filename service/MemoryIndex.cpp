/*
 * Answers song queries from an inverted index held in memory and keeps that index in step with the
 * catalog. A refresh copies the current snapshot, blanks removed songs, appends new ones as a
 * fresh segment, merges segments where that pays, and publishes the result by swapping one
 * pointer. Queries take a snapshot and read it without locks: codeCounts sizes the query's codes,
 * candidates turns them into (song, offset) votes, and excerpts returns the stored entries and
 * onsets of chosen songs. Refreshes exclude one another through refreshLock, while snapshotLock
 * guards just the pointer.
 */
#include "service/MemoryIndex.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "platform/Log.h"
#include "service/QueryAnalysis.h"
#include "service/VoteCounter.h"

namespace kestrel {
namespace {

// Must stay a power of two, because kCodeSpace - 1 serves as the mask that brings a code into
// range.
constexpr uint32_t kCodeSpace = 1u << 20;
// A code table takes about 2^20 four-byte entries however few postings there are. At this size it
// costs no more than the parallel codes array it replaces.
constexpr size_t kDirectLookupPostings = 1u << 20;  // from this size a segment gets a code table
constexpr double kSecondsPerUnit = 0.023;
constexpr size_t kShortlist = 200;  // songs kept after counting shared codes
constexpr int kTolerance = 1;       // code units either side of an offset

// slot is a position in MemorySnapshot::slots, not a track id. Segments outlive many refreshes, so
// a song's position must not change while postings refer to it.
struct Posting {
    uint32_t slot;
    uint32_t time;
};

// What is kept of a song besides its postings. Snapshots share these objects, so one is not
// altered after it has been published.
struct TrackSlot {
    TrackInfo info;
    double windowSpacingSeconds = 1.0;
    uint32_t lengthUnits = 0;
    std::vector<OnsetMark> onsets;  // by time
};

// An immutable part of the inverted index; small ones are found by binary search, large
// ones through a table of where each code's postings begin.
struct Segment {
    std::vector<uint32_t> codes;    // parallel to postings (small segments)
    std::vector<uint32_t> starts;   // kCodeSpace + 1 entries (large segments)
    std::vector<Posting> postings;  // by code, then slot, then time

    // Returns the half-open range of postings for a code, empty when there are none. The code must
    // be below kCodeSpace, since starts[code + 1] is read too. With starts 0, 2, 2, 5, code 0
    // gives [0, 2), code 1 is empty and code 2 gives [2, 5).
    std::pair<size_t, size_t> range(uint32_t code) const {
        if (!starts.empty()) return {starts[code], starts[code + 1]};
        const auto found = std::equal_range(codes.begin(), codes.end(), code);
        return {static_cast<size_t>(found.first - codes.begin()), static_cast<size_t>(found.second - codes.begin())};
    }
};

// Sorts the caller's items in place and splits them into the segment's arrays. The order by code
// makes range() work, and the order by slot within a code is what excerpts searches.
std::shared_ptr<const Segment> buildSegment(std::vector<std::pair<uint32_t, Posting>>& items) {
    std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return x.second.slot != y.second.slot ? x.second.slot < y.second.slot : x.second.time < y.second.time;
    });
    auto segment = std::make_shared<Segment>();
    segment->postings.reserve(items.size());
    for (const auto& item : items) segment->postings.push_back(item.second);
    if (items.size() >= kDirectLookupPostings) {
        segment->starts.assign(kCodeSpace + 1, 0);
        // Counts go one place to the right, so that the running sum below turns them into start
        // positions. Codes 0, 0, 2, 2, 2 first give 0, 2, 0, 3 and then 0, 2, 2, 5. The last entry
        // ends up as the total number of postings.
        for (const auto& item : items) ++segment->starts[item.first + 1];
        for (uint32_t c = 0; c < kCodeSpace; ++c) segment->starts[c + 1] += segment->starts[c];
    } else {
        segment->codes.reserve(items.size());
        for (const auto& item : items) segment->codes.push_back(item.first);
    }
    return segment;
}

}  // namespace

// One consistent view of the index. refreshLocked fills the fields before publishing; afterwards
// the object is reached through pointers to const, so queries on several threads need no lock.
// Copying one copies the pointers to songs and segments, not their contents.
class MemorySnapshot : public MatchSource {
public:
    std::vector<std::shared_ptr<const TrackSlot>> slots;  // null once removed
    std::vector<int64_t> slotIds;                         // parallel to slots, ascending
    std::vector<std::shared_ptr<const Segment>> segments;
    // The highest id indexed so far. It stays when that song is removed, and the next refresh
    // reads only songs after it.
    int64_t lastId = 0;
    size_t liveTracks = 0;
    // Songs removed since the last full sweep of the postings, not since the start.
    size_t removedTracks = 0;
    size_t postingCount = 0;
    double liveUnits = 0;
    // Starts at -1 so that a counter of 0 or more counts as a change on the first refresh.
    int64_t changeCounter = -1;

    CatalogTotals totals() const override { return {liveTracks, liveUnits, postingCount}; }

    // The counts are parallel to codes. They include postings of removed songs that are still in a
    // segment, so they measure the work of following a code rather than the number of songs that
    // have it.
    std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const override {
        std::vector<uint32_t> counts(codes.size(), 0);
        for (size_t i = 0; i < codes.size(); ++i) {
            for (const auto& segment : segments) {
                const auto [begin, end] = segment->range(codes[i] & (kCodeSpace - 1));
                counts[i] += static_cast<uint32_t>(end - begin);
            }
        }
        return counts;
    }

    std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                      const std::vector<uint32_t>& counts, size_t limit,
                                      size_t postingBudget) const override;

    std::vector<TrackExcerpt> excerpts(const std::vector<ExcerptRequest>& requests,
                                       const std::vector<uint32_t>& codes) const override;

    // Copies the postings of songs still present.
    void collect(const Segment& segment, std::vector<std::pair<uint32_t, Posting>>& items) const {
        // A large segment does not store codes beside its postings, so the code is recovered from
        // the table position being walked.
        if (!segment.starts.empty()) {
            for (uint32_t code = 0; code < kCodeSpace; ++code) {
                for (size_t i = segment.starts[code]; i < segment.starts[code + 1]; ++i)
                    if (slots[segment.postings[i].slot]) items.push_back({code, segment.postings[i]});
            }
            return;
        }
        for (size_t i = 0; i < segment.postings.size(); ++i)
            if (slots[segment.postings[i].slot]) items.push_back({segment.codes[i], segment.postings[i]});
    }

private:
    // The query's entries in the order they are followed, rarest first, within the budget.
    static std::vector<size_t> followed(const std::vector<float>& weights, const std::vector<uint32_t>& counts,
                                        size_t postingBudget);
};

// Sorted by count, so the first entry that does not fit ends the search: later ones are at least
// as large. With a budget of 100 and counts 10, 30 and 70, the first two are followed (40 spent)
// and the third would reach 110. Entries with equal counts keep the query's order.
std::vector<size_t> MemorySnapshot::followed(const std::vector<float>& weights, const std::vector<uint32_t>& counts,
                                             size_t postingBudget) {
    std::vector<std::pair<size_t, size_t>> sized;  // (postings, entry)
    for (size_t e = 0; e < weights.size(); ++e)
        if (weights[e] > 0.0f && counts[e] > 0) sized.push_back({counts[e], e});
    std::sort(sized.begin(), sized.end());
    std::vector<size_t> order;
    size_t spent = 0;
    for (const auto& [count, e] : sized) {
        if (spent + count > postingBudget) break;
        spent += count;
        order.push_back(e);
    }
    return order;
}

// Reads the followed postings twice: once to add up weights per song and choose a short list, then
// again to vote on offsets for the listed songs only. counts and weights are parallel to the
// query's entries.
std::vector<Candidate> MemorySnapshot::candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                                  const std::vector<uint32_t>& counts, size_t limit,
                                                  size_t postingBudget) const {
    const std::vector<size_t> entries = followed(weights, counts, postingBudget);
    if (entries.empty()) return {};
    const size_t slotCount = slots.size();

    // Shared codes per song first, to keep the offset histograms to a short list.
    thread_local std::vector<float> hits;
    // The buffer is reused by later queries on the same thread, so it must be cleared and fitted
    // to this snapshot's number of slots.
    hits.assign(slotCount, 0.0f);
    for (const auto& segment : segments) {
        for (size_t e : entries) {
            const float weight = weights[e];
            const auto [begin, end] = segment->range(query.entries()[e].code & (kCodeSpace - 1));
            // A code that occurs several times in a song adds its weight each time. This sum only
            // picks the short list; the final ranking uses the offset votes.
            for (size_t i = begin; i < end; ++i) hits[segment->postings[i].slot] += weight;
        }
    }
    std::vector<uint32_t> order;
    // Segments may still hold postings of removed songs. Dropping null slots here is what allows
    // slots[order[i]] to be dereferenced further down.
    for (uint32_t s = 0; s < slotCount; ++s)
        if (hits[s] > 0 && slots[s]) order.push_back(s);
    // A limit of 50 still keeps up to 200 songs, and a limit of 500 keeps up to 500, so the short
    // list is not what cuts the result below the limit.
    const size_t keep = std::min(order.size(), std::max(kShortlist, limit));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](uint32_t x, uint32_t y) { return hits[x] > hits[y]; });
    order.resize(keep);

    // Votes per (song, offset) of the short list, each query entry once.
    thread_local std::vector<int32_t> position;
    // Maps a slot to its place in the short list, with -1 for songs that are not on it.
    position.assign(slotCount, -1);
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int32_t>(i);
    using Vote = VoteCounter::Vote;
    std::vector<Vote> votes;
    for (size_t e : entries) {
        const IndexEntry& entry = query.entries()[e];
        for (const auto& segment : segments) {
            const auto [begin, end] = segment->range(entry.code & (kCodeSpace - 1));
            for (size_t i = begin; i < end; ++i) {
                const Posting& posting = segment->postings[i];
                const int32_t p = position[posting.slot];
                if (p < 0) continue;
                // The bias is added before packing because a negative offset, widened to 64 bits,
                // would overwrite the song's half of the vote key. Without it, a posting at 100
                // and a query entry at 120 would give -20.
                const int64_t offset = static_cast<int64_t>(posting.time) - entry.time + VoteCounter::kOffsetBias;
                // The upper 32 bits hold the place in the short list and the lower 32 the biased
                // offset, so votes sorted by key group by song and then by offset.
                votes.push_back({static_cast<uint64_t>(p) << 32 | static_cast<uint64_t>(offset), weights[e]});
            }
        }
    }
    std::vector<Candidate> best = VoteCounter::bestOffsets(votes, order.size(), kTolerance);
    // best[i] belongs to order[i] only until entries are erased or sorted, so the ids have to be
    // filled in first.
    for (size_t i = 0; i < order.size(); ++i) best[i].trackId = slots[order[i]]->info.id;
    std::erase_if(best, [](const Candidate& c) { return c.votes == 0; });
    const size_t kept = std::min(best.size(), limit);
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(kept), best.end(),
                      [](const Candidate& x, const Candidate& y) { return x.weight > y.weight; });
    best.resize(kept);
    return best;
}

// The result is parallel to requests. An unknown or removed song keeps its requested bounds, but
// found is not set and nothing is added to it.
std::vector<TrackExcerpt> MemorySnapshot::excerpts(const std::vector<ExcerptRequest>& requests,
                                                   const std::vector<uint32_t>& codes) const {
    std::vector<TrackExcerpt> result(requests.size());
    std::vector<std::pair<uint32_t, size_t>> bySlot;  // (slot, request)
    for (size_t r = 0; r < requests.size(); ++r) {
        result[r].from = requests[r].from;
        result[r].to = requests[r].to;
        // Slots are added in id order and keep their place when removed.
        const auto at = std::lower_bound(slotIds.begin(), slotIds.end(), requests[r].trackId);
        if (at != slotIds.end() && *at == requests[r].trackId) {
            const uint32_t s = static_cast<uint32_t>(at - slotIds.begin());
            if (!slots[s]) continue;
            const TrackSlot& slot = *slots[s];
            TrackExcerpt& excerpt = result[r];
            excerpt.found = true;
            excerpt.info = slot.info;
            excerpt.lengthUnits = slot.lengthUnits;
            excerpt.windowSpacingSeconds = slot.windowSpacingSeconds;
            // The window is half-open: from 100 to 200 takes a mark at 100 and leaves one at 200.
            // The search depends on the onsets being in time order.
            const auto first = std::lower_bound(slot.onsets.begin(), slot.onsets.end(), requests[r].from,
                                                [](const OnsetMark& mark, uint32_t time) { return mark.time < time; });
            for (auto mark = first; mark != slot.onsets.end() && mark->time < requests[r].to; ++mark)
                excerpt.onsets.push_back(*mark);
            // The request number travels with the slot, so one song asked for with two windows
            // gets two separate excerpts.
            bySlot.push_back({s, r});
        }
    }
    if (bySlot.empty()) return result;
    std::sort(bySlot.begin(), bySlot.end());
    for (uint32_t code : codes) {
        for (const auto& segment : segments) {
            const auto [begin, end] = segment->range(code & (kCodeSpace - 1));
            // Postings of one code are sorted by slot: each asked song's run is found by search.
            for (const auto& [slot, r] : bySlot) {
                const auto compare = [](const Posting& posting, uint32_t s) { return posting.slot < s; };
                auto it = std::lower_bound(segment->postings.begin() + static_cast<std::ptrdiff_t>(begin),
                                           segment->postings.begin() + static_cast<std::ptrdiff_t>(end), slot, compare);
                for (; it != segment->postings.begin() + static_cast<std::ptrdiff_t>(end) && it->slot == slot; ++it) {
                    // The entry gets the code as the caller gave it, not the masked value used for
                    // the lookup, so it compares equal to the caller's codes.
                    if (it->time >= requests[r].from && it->time < requests[r].to)
                        result[r].entries.push_back({code, it->time});
                }
            }
        }
    }
    for (TrackExcerpt& excerpt : result) {
        // The codes may be asked in any order, but OffsetSearch::best finds a code's entries by
        // binary search and needs them sorted by code.
        std::sort(excerpt.entries.begin(), excerpt.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
            return x.code != y.code ? x.code < y.code : x.time < y.time;
        });
    }
    return result;
}

MemoryIndex::MemoryIndex(Catalog& source) : catalog(source) {
    // An empty snapshot gives the first refresh something to compare with and copy. If that
    // refresh throws, the exception leaves the constructor.
    current = std::make_shared<const MemorySnapshot>();
    refresh();
}

MemoryIndex::~MemoryIndex() = default;

// The caller shares ownership, so its view stays alive and unchanged after a refresh has published
// a newer one.
std::shared_ptr<const MatchSource> MemoryIndex::snapshot() const {
    std::lock_guard guard(snapshotLock);
    return current;
}

size_t MemoryIndex::trackCount() const {
    std::lock_guard guard(snapshotLock);
    return current->liveTracks;
}

void MemoryIndex::refreshIfDue() {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastCheck.load();
    // Threads that read the same last time race on the exchange and one wins, so a burst of
    // queries starts one check. With a last check at 1000 ms, a call at 1200 returns and one at
    // 1250 goes on.
    if (now - last < 250 || !lastCheck.compare_exchange_strong(last, now)) return;
    // When another refresh is running, the caller carries on with the current view instead of
    // waiting for it.
    std::unique_lock guard(refreshLock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    try {
        // A failure leaves both the published snapshot and its change counter as they were, so a
        // later check sees the change again and retries.
        refreshLocked();
    } catch (const std::exception& error) {
        Log::line("catalog refresh failed: %s", error.what());
    }
}

void MemoryIndex::refresh() {
    std::lock_guard guard(refreshLock);
    refreshLocked();
}

// The caller must hold refreshLock: two refreshes starting from the same old snapshot would each
// publish without the other's work.
void MemoryIndex::refreshLocked() {
    std::shared_ptr<const MemorySnapshot> old;
    {
        std::lock_guard guard(snapshotLock);
        old = current;
    }
    // Read before the ids and songs. A change that lands in between is stored under the older
    // counter, so the next refresh looks again rather than missing it.
    const int64_t counter = catalog.changeCounter();
    if (counter == old->changeCounter) return;

    auto next = std::make_shared<MemorySnapshot>(*old);
    next->changeCounter = counter;
    const std::vector<int64_t> ids = catalog.trackIds();
    const std::unordered_set<int64_t> alive(ids.begin(), ids.end());
    for (auto& slot : next->slots) {
        if (slot && !alive.count(slot->info.id)) {
            next->liveUnits -= slot->lengthUnits;
            // Only the pointer in the new copy is cleared. The place remains, so slot numbers in
            // the postings stay valid, and older snapshots still hold the song.
            slot.reset();
            --next->liveTracks;
            ++next->removedTracks;
        }
    }
    std::vector<std::pair<uint32_t, Posting>> items;
    // Songs must arrive in ascending id order, because slotIds is searched by bisection and is
    // only ever appended to.
    catalog.forEachTrackAfter(old->lastId, [&](const TrackInfo& info, TrackIndex&& index) {
        auto slot = std::make_shared<TrackSlot>();
        slot->info = info;
        slot->windowSpacingSeconds = index.windowSpacingSeconds > 0 ? index.windowSpacingSeconds : 1.0;
        uint32_t last = 0;
        for (const IndexEntry& entry : index.entries) last = std::max(last, entry.time);
        // The length covers the last entry even when the stated duration is shorter. A duration of
        // 10 s gives 434 units; with a last entry at 500 the length becomes 501.
        slot->lengthUnits = std::max(last + 1, static_cast<uint32_t>(info.durationSeconds / kSecondsPerUnit));
        slot->onsets = std::move(index.onsets);
        // The position this song takes when it is appended below, so nothing else may be added to
        // slots in between.
        const uint32_t number = static_cast<uint32_t>(next->slots.size());
        for (const IndexEntry& entry : index.entries) items.push_back({entry.code & (kCodeSpace - 1), {number, entry.time}});
        next->liveUnits += slot->lengthUnits;
        next->slotIds.push_back(info.id);
        next->slots.push_back(std::move(slot));
        next->lastId = std::max(next->lastId, info.id);
        ++next->liveTracks;
    });
    if (!items.empty()) next->segments.push_back(buildSegment(items));
    // Removed songs are dropped from the postings when they make up a good part of them.
    if (next->removedTracks * 4 > next->liveTracks + 4) {
        std::vector<std::pair<uint32_t, Posting>> all;
        for (const auto& segment : next->segments) next->collect(*segment, all);
        next->segments.clear();
        if (!all.empty()) next->segments.push_back(buildSegment(all));
        next->removedTracks = 0;
    }
    // Few segments keep lookups cheap. A new segment is merged into the one before it once
    // it has grown to half its size, so the big segment of a large catalog is rebuilt only
    // after the songs added since add up to about as much, not after every few additions.
    while (next->segments.size() >= 2) {
        const size_t lastSize = next->segments.back()->postings.size();
        const size_t before = next->segments[next->segments.size() - 2]->postings.size();
        // With 100 postings before it, a last segment of 40 is left alone (80 < 100) and one of 50
        // is merged. More than 8 segments forces a merge whatever the sizes. The loop repeats
        // because a merged segment may now be large enough to join the one before it.
        if (lastSize * 2 < before && next->segments.size() <= 8) break;
        std::vector<std::pair<uint32_t, Posting>> merged;
        merged.reserve(lastSize + before);
        // collect leaves out removed songs here as well, so the merged list can be shorter than
        // the reserve or even empty. The order of the two calls does not matter, since
        // buildSegment sorts.
        next->collect(*next->segments[next->segments.size() - 2], merged);
        next->collect(*next->segments.back(), merged);
        next->segments.resize(next->segments.size() - 2);
        if (!merged.empty()) next->segments.push_back(buildSegment(merged));
    }
    // Counted afresh because sweeps and merges drop postings. Those of removed songs that remain
    // in a segment are included.
    next->postingCount = 0;
    for (const auto& segment : next->segments) next->postingCount += segment->postings.size();
    // Held only for the swap, so readers do not wait while the snapshot is built. old still refers
    // to the previous snapshot, which is therefore not destroyed under this lock.
    std::lock_guard guard(snapshotLock);
    current = std::move(next);
}

}  // namespace kestrel
