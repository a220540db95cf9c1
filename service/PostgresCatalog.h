#pragma once
// The catalog on PostgreSQL servers, for many songs and many front ends. A record
// database keeps the songs (their facts, their entries and onsets in short time parts); a key
// index split by code range over N shard databases keeps the postings and each code's
// count in bucket rows, in a few segments that merge as they grow. Every writer
// commits a song's record in one transaction first; its keys follow, and a song whose keys
// are missing (a writer killed in between) is indexed by the next writer. Front ends keep
// no state: a query's codes go to every shard at once and the votes are counted here.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/Catalog.h"
#include "service/KeyRows.h"
#include "service/MatchSource.h"
#include "service/PairKeys.h"

namespace kestrel {

class PgConnection;

// The tuned knobs of the server catalog.
struct PostgresTuning {
    // A new catalog's song data per record row (about 2.9 s: verification reads about 15 s
    // of a candidate); a catalog keeps the width it was made with.
    uint32_t partUnits = 128;
    size_t postingsPerRow = 64;     // the bucket width of a segment aims at this many a row
    size_t keyBatch = 1;            // songs whose keys are written together (bulk loads: more)
    size_t maxSegments = 8;         // per shard; a segment merges into the one before at half its size
    size_t mergePostings = 4u << 20;  // postings a merge holds in memory at once
    int tolerance = 1;              // code units either side of an offset
    size_t shortlist = 200;         // songs whose offsets the candidate stage counts
    double runnerUpShare = 0.5;     // a song's next offset nearly as voted for is verified too
    double retrySeconds = 30;       // how long a writer waits for a server to come back (failover)
    double readRetrySeconds = 5;    // the same for a read
    // A query's key rows lie all over a shard: read by bitmap scans, whose pages the kernel
    // is asked for this many at once, rather than one index probe after another (0: the
    // server's own plan). Matters once the key index no longer fits the page cache.
    int keyReadAhead = 64;
};

// What compacting did to one shard's key index.
struct KeyCompaction {
    size_t segments = 0;   // before
    int64_t postings = 0;  // before
    int64_t kept = 0;      // after: the postings of removed songs and of common keys are dropped
};

class PostgresCatalog : public Catalog, public MatchSource {
public:
    // `records`: the record database's connection text (a postgresql:// URL or libpq's
    // key=value words); `shards`: the key index's databases in order, empty to keep the
    // index in the record database. Creates or upgrades the schema when the server takes
    // writes; throws std::runtime_error with a clear message.
    PostgresCatalog(std::string records, std::vector<std::string> shards, PostgresTuning tuning = {});
    ~PostgresCatalog() override;

    // The shard list of the settings file ($XDG_CONFIG_HOME/kestrel/catalog.conf, lines
    // "shard = URL"), for the record database `records`.
    static std::unique_ptr<PostgresCatalog> open(const std::string& records, PostgresTuning tuning = {});
    static bool isLocation(const std::string& text);

    int64_t addTrack(const TrackInfo& info, const TrackIndex& index) override;
    std::optional<TrackInfo> findByDigest(const std::string& digest) override;
    std::optional<TrackInfo> track(int64_t id) override;
    bool removeTrack(int64_t id) override;
    std::vector<TrackInfo> listTracks() override;
    std::vector<int64_t> trackIds() override;
    CatalogStats stats() override;
    void forEachTrackAfter(int64_t afterId,
                           const std::function<void(const TrackInfo&, TrackIndex&&)>& visit) override;
    int64_t changeCounter() override;
    // Reads every song's parts, and finds songs whose keys are missing on a shard.
    std::vector<CatalogProblem> check() override;

    CatalogTotals totals() const override;
    std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const override;
    // Both in one round trip: the record database and every shard at once.
    std::pair<CatalogTotals, std::vector<uint32_t>> totalsAndCounts(const std::vector<uint32_t>& codes) const override;
    // One round trip: the totals, the query's key rows (which candidatesFrom counts) and
    // whether the shards' code counts changed; the counts come from the front end's copy,
    // read again from a shard after each change of its counts.
    QueryStart start(const QueryAnalysis& query, const std::vector<uint32_t>& codes) const override;
    std::vector<Candidate> candidatesFrom(const QueryStart& begun, const QueryAnalysis& query,
                                          const std::vector<float>& weights, size_t limit,
                                          size_t postingBudget) const override;
    // Proposes songs by the query's pair keys (PairKeys): every key is looked up, so the
    // posting budget is not needed.
    std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                      const std::vector<uint32_t>& counts, size_t limit,
                                      size_t postingBudget) const override;
    // The same for plain entries, with their counts given or asked of the shards first.
    std::vector<Candidate> candidates(const std::vector<IndexEntry>& entries, const std::vector<float>& weights,
                                      const std::vector<uint32_t>& counts, size_t limit, size_t postingBudget) const;
    std::vector<Candidate> candidates(const std::vector<IndexEntry>& entries, const std::vector<float>& weights,
                                      size_t limit, size_t postingBudget) const;
    bool offsetsApproximate() const override { return true; }  // pair keys
    std::vector<TrackExcerpt> excerpts(const std::vector<ExcerptRequest>& requests,
                                       const std::vector<uint32_t>& codes) const override;
    // One song's whole entries and onsets in [from, to), read from the parts around them.
    std::optional<TrackExcerpt> excerpt(int64_t trackId, uint32_t from, uint32_t to) const;

    // Bulk loading (a large first load, a benchmark): a song's record alone; its keys wait
    // for indexPending or writeKeys.
    int64_t addRecord(const TrackInfo& info, const TrackIndex& index);
    // (first, last, out): appends the pair keys' postings (key, song, time) whose keys lie
    // in [first, last].
    using PairProducer = std::function<void(uint32_t, uint32_t, std::vector<KeyPosting>&)>;
    // Writes the keys of `tracks` (on record, without keys) as one new segment per shard:
    // their codes' counts, and their pairs asked of `produce` in about `ranges` key ranges
    // one after the other, so that no more than one range's postings are held at once.
    void writeKeys(const std::vector<int64_t>& tracks, const std::vector<std::pair<uint32_t, uint32_t>>& codeCounts,
                   size_t ranges, const PairProducer& produce);
    // Writes the keys of every song that has a record but no keys yet; returns how many.
    size_t indexPending();
    // (shard, postings done, of total), from each shard's own thread.
    using CompactionProgress = std::function<void(size_t, int64_t, int64_t)>;
    // Merges each shard's key segments into one, so that a key costs one row read where
    // it cost one a segment: one transaction a shard, the shards side by side, progress
    // in the log. Queries meanwhile see a shard's old segments or its new one; writers of
    // keys wait. Rewrites every posting once, and the shard's table keeps the old rows'
    // room for later writes.
    std::vector<KeyCompaction> compactKeys(const CompactionProgress& progress = {});
    // The record database's connection text with any password masked, for messages.
    std::string name() const;
    size_t shardCount() const;

private:
    struct Session;
    struct ReadAhead;
    enum class Access { Read, Write };
    template <class Work>
    auto withSession(Access access, Work&& work) const;
    std::unique_ptr<Session> connect(Access access) const;
    // Entries of `codes` only (then sorted by code) when given, else all (by time).
    std::vector<TrackExcerpt> readExcerpts(const std::vector<ExcerptRequest>& requests,
                                           const std::vector<uint32_t>* codes) const;
    // `codes`' counts from the front end's copy of them, read again from the shards whose
    // counts changed since (`changes`: as each shard says now).
    std::vector<uint32_t> cachedCounts(Session& session, const std::vector<uint32_t>& codes,
                                       const std::vector<int64_t>& changes) const;
    // The candidates of `postings`, of songs still on record.
    std::vector<Candidate> propose(Session& session, const PairKeys::Lookup& lookup, const PairKeys::Gathered& postings,
                                   size_t catalogPostings, size_t limit) const;
    // True when a shard's keys were of an older kind and must be written anew from the records.
    bool createSchema();
    void indexTracks(Session& session, const std::vector<int64_t>& ids);
    void indexTracksAndCompact(Session& session, const std::vector<int64_t>& ids);
    // The keys of the songs this writer added; now and then of every song without them.
    void indexOwn();
    size_t ownWaiting() const;
    void compact(Session& session, size_t shard);

    std::string recordsUrl;
    std::vector<std::string> shardUrls;  // empty: the record database
    PostgresTuning tuning;
    uint32_t partUnits = 0;  // the record database's own
    mutable std::mutex poolLock;
    mutable std::vector<std::unique_ptr<Session>> pools[2];  // for reading, for writing
    std::atomic<bool> caughtUp{false};  // songs of killed writers indexed once per process
    mutable std::mutex ownLock;  // guards the three below
    std::vector<int64_t> ownPending;      // this writer's songs whose keys wait for a batch
    size_t ownSinceScan = 0;              // own songs indexed since every song was looked at
    std::vector<int64_t> deadSinceVacuum;  // per shard: postings rewritten since its last vacuum
    // Every code's count over all shards (4 MB), as of each shard's change number `seen`.
    struct CountCache {
        std::shared_mutex lock;
        std::vector<uint32_t> counts;
        std::vector<int64_t> seen;
    };
    mutable CountCache countCache;
};

}  // namespace kestrel
