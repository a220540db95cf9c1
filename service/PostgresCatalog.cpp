#include "service/PostgresCatalog.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/PgConnection.h"
#include "service/KeyRows.h"
#include "service/PairKeys.h"
#include "service/QueryAnalysis.h"
#include "service/TrackDataCoding.h"
#include "service/TrackParts.h"
#include "service/VoteCounter.h"

namespace kestrel {
namespace {

// Advisory locks: one writer at a time makes a schema, and one writes or merges the
// segments of a shard.
constexpr int64_t kSchemaLock = 0x6b65737401;
constexpr int64_t kKeyLock = 0x6b65737402;
constexpr size_t kRowsPerInsert = 500;
constexpr size_t kIndexBatch = 256;  // songs read back from the records per key segment
constexpr size_t kOwnSongsPerScan = 256;  // a writer's songs between two looks for others' left unindexed

using Binary = PgConnection::Format;

// Writes numbers as a PostgreSQL array literal, so that one bound text parameter carries a whole
// list: 3, 5 and 8 become {3,5,8}. An empty vector gives {}, which = ANY(...) matches with no row
// and unnest() turns into none. The elements are numbers, so nothing needs quoting.
template <class T>
std::string arrayText(const std::vector<T>& values) {
    std::string text = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text + "}";
}

// Each schema step takes a database from version i to i + 1; a new version appends one.
const std::vector<std::vector<const char*>> kRecordSteps = {{
    "CREATE TABLE kestrel_meta (key text PRIMARY KEY, value text NOT NULL)",
    "CREATE TABLE tracks (id bigserial PRIMARY KEY, artist text NOT NULL, title text NOT NULL,"
    " duration double precision NOT NULL, source_path text NOT NULL, digest text NOT NULL UNIQUE,"
    " added_at timestamptz NOT NULL DEFAULT now(), length_units integer NOT NULL,"
    " window_spacing double precision NOT NULL, entry_count bigint NOT NULL, onset_count bigint NOT NULL)",
    // A song's entries and onsets by time, so verification reads only the part it checks.
    "CREATE TABLE chunks (track_id bigint NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,"
    " chunk integer NOT NULL, entries_size integer NOT NULL, entries bytea NOT NULL,"
    " onsets_size integer NOT NULL, onsets bytea NOT NULL, PRIMARY KEY (track_id, chunk))",
    // Totals kept up to date, so that no query adds up the songs.
    "CREATE TABLE catalog_state (id integer PRIMARY KEY CHECK (id = 1), changes bigint NOT NULL,"
    " tracks bigint NOT NULL, units double precision NOT NULL, postings bigint NOT NULL)",
    "INSERT INTO catalog_state VALUES (1, 0, 0, 0, 0)",
}, {
    // Version 2 keeps a song's data in short parts read without inflating (TrackParts),
    // of the width kept as 'part_units'; PostgresCatalog rewrites the old chunks into them.
    // A part row stays whole in its page (no compression, nothing moved out of line), so
    // reading it takes one heap fetch.
    "CREATE TABLE parts (track_id bigint NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,"
    " part integer NOT NULL, data bytea NOT NULL, PRIMARY KEY (track_id, part)) WITH (toast_tuple_target = 8160)",
    "ALTER TABLE parts ALTER COLUMN data SET STORAGE EXTERNAL",
}};

const std::vector<std::vector<const char*>> kShardSteps = {{
    "CREATE TABLE key_meta (key text PRIMARY KEY, value text NOT NULL)",
    "CREATE TABLE segments (segment bigserial PRIMARY KEY, shift integer NOT NULL, postings bigint NOT NULL,"
    " count_shift integer NOT NULL)",
    "CREATE TABLE key_rows (bucket integer NOT NULL, segment bigint NOT NULL, data bytea NOT NULL,"
    " PRIMARY KEY (bucket, segment))",
    // The rows hold varints already: compressing them again costs time and saves little.
    "ALTER TABLE key_rows ALTER COLUMN data SET STORAGE EXTERNAL",
    // How many postings each code has in a segment, in bucket rows of their own width.
    "CREATE TABLE code_counts (bucket integer NOT NULL, segment bigint NOT NULL, data bytea NOT NULL,"
    " PRIMARY KEY (bucket, segment))",
    "CREATE TABLE indexed (track_id bigint PRIMARY KEY, segment bigint)",
}, {
    // Version 2 adds pairs of codes (PairKeys) beside the plain codes, and rows of a wider
    // key space: the old rows go, and the records give the new ones (PostgresCatalog
    // writes them anew when it finds an older shard).
    "DELETE FROM key_rows", "DELETE FROM code_counts", "DELETE FROM indexed", "DELETE FROM segments",
    "ALTER TABLE segments ADD COLUMN pair_shift integer NOT NULL DEFAULT 0, ADD COLUMN pairs bigint NOT NULL DEFAULT 0",
    "CREATE TABLE pair_rows (bucket integer NOT NULL, segment bigint NOT NULL, data bytea NOT NULL,"
    " PRIMARY KEY (bucket, segment))",
    "ALTER TABLE pair_rows ALTER COLUMN data SET STORAGE EXTERNAL",
}, {
    // Version 3 keeps pairs only: the plain codes' rows cost as much again and a large
    // catalog can afford to read few of them. key_rows holds the pairs; the records give
    // them anew.
    "DROP TABLE pair_rows", "ALTER TABLE segments DROP COLUMN pair_shift, DROP COLUMN pairs",
    "DELETE FROM key_rows", "DELETE FROM code_counts", "DELETE FROM indexed", "DELETE FROM segments",
}, {
    // Version 4 keeps the postings bit-packed (KeyRows::encode), a quarter smaller, so that
    // more of a large catalog's index stays in memory. A table of its own, so that a
    // front end of an older kestrel fails plainly instead of misreading the rows;
    // PostgresCatalog rewrites the old rows into it (repackKeys) and drops them.
    "CREATE TABLE packed_rows (bucket integer NOT NULL, segment bigint NOT NULL, data bytea NOT NULL,"
    " PRIMARY KEY (bucket, segment))",
    "ALTER TABLE packed_rows ALTER COLUMN data SET STORAGE EXTERNAL",
}, {
    // Version 5 pairs the codes of one onset instead of any two codes at one time
    // (PairKeys), which survive noise far better: the old keys go, and the records give
    // the new ones. (A shard of version 3 comes here too; its varint rows go unread.)
    "SET LOCAL client_min_messages = warning", "DROP TABLE IF EXISTS key_rows",
    "DELETE FROM packed_rows", "DELETE FROM code_counts", "DELETE FROM indexed", "DELETE FROM segments",
}};

// Brings one database's schema to the newest version; returns the version it had.
// `afterStep(i)` runs after step i's statements, in the same transaction, for what SQL
// alone cannot do.
int upgrade(PgConnection& db, const char* meta, const std::vector<std::vector<const char*>>& steps,
            const std::string& what, const std::function<void(size_t)>& afterStep = {}) {
    // to_regclass gives null for a table that does not exist, where selecting from it would fail.
    // A new database therefore reads as version 0, and so does one whose meta table has no schema
    // row.
    auto version = [&]() -> int {
        const PgResult exists = db.run("SELECT to_regclass($1) IS NOT NULL", {std::string(meta)});
        if (exists.text(0, 0) != "t") return 0;
        const PgResult row = db.run(std::string("SELECT value FROM ") + meta + " WHERE key = 'schema'");
        return row.rows() ? static_cast<int>(std::stol(row.text(0, 0))) : 0;
    };
    // The version is the number of steps applied, so appending a step raises the newest version by
    // itself. A shard at version 2 of 4 runs steps[2] and steps[3].
    const int newest = static_cast<int>(steps.size());
    int current = version();
    if (current > newest)
        throw std::runtime_error(what + " was made by a newer kestrel (schema " + std::to_string(current) + ")");
    // An up-to-date database returns here before any lock or transaction, so opening a catalog
    // through a standby, which cannot write, gets past this point.
    if (current == newest) return current;
    if (db.run("SELECT pg_is_in_recovery()").text(0, 0) == "t")
        throw std::runtime_error(what + " has no catalog of this version yet, and this server is a standby: run "
                                        "kestrel ingest or kestrel catalog migrate against its primary first "
                                        "(it brings the catalog up to date there, and the standby follows)");
    // PostgreSQL's schema changes are transactional: the statements, the afterStep work and the
    // new version number commit together, and a failure on the way leaves the database at its old
    // version with its old rows.
    PgTransaction transaction(db);
    db.run("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
    current = version();  // another writer may have been first
    for (int step = current; step < newest; ++step) {
        for (const char* sql : steps[static_cast<size_t>(step)]) db.run(sql);
        if (afterStep) afterStep(static_cast<size_t>(step));
    }
    db.run(std::string("INSERT INTO ") + meta + " (key, value) VALUES ('schema', $1)"
           " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
           {std::to_string(newest)});
    transaction.commit();
    // This is the version found under the lock. If another writer finished the upgrade while this
    // one waited, the loop above did nothing and the newest version is returned, so the caller
    // does not start follow-up work for an upgrade it did not make.
    return current;
}

// The key rows a query reads are a few KB (the common keys'): kept whole in their heap
// page, a bitmap scan reads them ahead in one fetch each, where a row moved out of line
// costs a lookup in the side table and its chunks, one by one. Rows written since (merges,
// compaction) are kept so; a standby follows its primary. Only a matter of speed: a role
// that may not alter the table (a front end's read-only one) reads the rows as they are.
void keepKeyRowsInline(PgConnection& shard, const std::string& what) {
    const PgResult options = shard.run(
        "SELECT coalesce(array_to_string(reloptions, ','), '') FROM pg_class WHERE oid = 'packed_rows'::regclass");
    if (options.text(0, 0).find("toast_tuple_target=8160") != std::string::npos) return;
    if (shard.run("SELECT pg_is_in_recovery()").text(0, 0) == "t") return;
    try {
        shard.run("ALTER TABLE packed_rows SET (toast_tuple_target = 8160)");
    } catch (const PgError& error) {
        if (error.connectionLost || error.sqlState != "42501") throw;
        Log::line("catalog: %s keeps its key rows as they are: this role may not alter them", what.c_str());
    }
}

// The table name is joined into the statement because PostgreSQL binds values, not identifiers;
// callers pass literals for it. A key without a row gives nullopt, which callers use to recognise
// a database that was not set up yet.
std::optional<std::string> metaValue(PgConnection& db, const char* meta, const std::string& key) {
    const PgResult row = db.run(std::string("SELECT value FROM ") + meta + " WHERE key = $1", {key});
    if (!row.rows()) return std::nullopt;
    return row.text(0, 0);
}

// readTrack() takes these by position, 0 to 5, so the order here and there must change together.
// forEachTrackAfter() appends window_spacing and reads it as column 6; a column added here would
// shift that one too.
constexpr const char* kTrackColumns = "id, artist, title, duration, source_path, digest";

TrackInfo readTrack(const PgResult& rows, int row) {
    TrackInfo info;
    info.id = rows.integer(row, 0);
    info.artist = rows.text(row, 1);
    info.title = rows.text(row, 2);
    info.durationSeconds = rows.real(row, 3);
    info.sourcePath = rows.text(row, 4);
    info.digest = rows.text(row, 5);
    return info;
}

// A set of song ids as a sorted vector. contains() is a binary search, so whoever fills `ids` must
// leave them ascending; idsOf() does.
struct TrackIds {
    std::vector<int64_t> ids;  // ascending
    bool contains(int64_t id) const { return std::binary_search(ids.begin(), ids.end(), id); }
};

// Takes column 0 and ignores the others, so check() can pass rows that carry counts as well. The
// sort is needed because several of the callers' statements name no order.
TrackIds idsOf(const PgResult& rows) {
    TrackIds result;
    for (int r = 0; r < rows.rows(); ++r) result.ids.push_back(rows.integer(r, 0));
    std::sort(result.ids.begin(), result.ids.end());
    return result;
}

// INSERT ... VALUES (...), (...) with every value bound, a few hundred rows a statement.
void insertRows(PgConnection& db, const std::string& head, size_t columns, const std::vector<PgParam>& values) {
    // `values` holds the rows one after the other, `columns` values each. An empty list gives no
    // rows and sends no statement. A long list takes several statements, so callers run this
    // inside a transaction to have all of the rows or none.
    const size_t rows = values.size() / columns;
    for (size_t first = 0; first < rows; first += kRowsPerInsert) {
        const size_t end = std::min(rows, first + kRowsPerInsert);
        std::string sql = head + " VALUES ";
        std::vector<PgParam> bound;
        for (size_t r = first; r < end; ++r) {
            sql += r == first ? "(" : ",(";
            for (size_t c = 0; c < columns; ++c) {
                // Placeholders count from $1 again in each statement, hence r - first. With three
                // columns the second row of a statement gets $4, $5 and $6.
                sql += (c ? ",$" : "$") + std::to_string((r - first) * columns + c + 1);
                bound.push_back(values[r * columns + c]);
            }
            sql += ")";
        }
        db.run(sql, bound);
    }
}

// One statement on every shard at once, each with its own parameters, and with `beside`
// one more on the record database meanwhile (its result in `besideResult`); both are a
// query's, so prepared. All results are read before a failure is thrown, so that every
// connection stays usable.
std::vector<PgResult> askAll(std::vector<std::unique_ptr<PgConnection>>& shards, const std::string& sql,
                             const std::vector<std::vector<PgParam>>& params, PgConnection* beside = nullptr,
                             const std::string& besideSql = {}, PgResult* besideResult = nullptr) {
    // Everything is sent before anything is received, so the servers work at the same time and the
    // wait is about that of the slowest, not the sum. `params` needs one entry per shard, in shard
    // order, even where a shard has no keys to look up.
    if (beside) beside->sendPrepared(besideSql);
    for (size_t s = 0; s < shards.size(); ++s) shards[s]->sendPrepared(sql, params[s], Binary::Binary);
    std::vector<PgResult> results;
    std::optional<PgError> failure;
    // Keeps the first failure and hands back an empty result in its place, so that the loop goes
    // on reading the other connections. The empty results never reach the caller, because the kept
    // failure is thrown after the last one is read.
    auto receive = [&](PgConnection& connection) {
        try {
            return connection.receive();
        } catch (const PgError& error) {
            if (!failure) failure = error;
        }
        return PgResult();
    };
    if (beside) *besideResult = receive(*beside);
    for (auto& shard : shards) results.push_back(receive(*shard));
    if (failure) throw *failure;
    return results;
}

// The buckets of a table's rows that hold any of `$n` keys, formed in the statement
// from the widths the shard's segments have, so that one statement sees one consistent
// set of segments.
std::string bucketsOf(const char* widthColumn, int parameter) {
    // A bucket number has the row width in its high bits and the key without its low `width` bits
    // below: key 1000 at width 4 lies in bucket (4 << kKeyBits) | 62. Segments of different widths
    // thus never share a bucket number, and DISTINCT asks once for two keys of the same bucket.
    // Rows come back with the keys' neighbours in them, which the reader has to skip.
    return std::string("ANY(ARRAY(SELECT DISTINCT (w.s << ") + std::to_string(KeyRows::kKeyBits) +
           ") | (c >> w.s) FROM (SELECT DISTINCT " + widthColumn + " AS s FROM segments) w, unnest($" +
           std::to_string(parameter) + "::integer[]) c))";
}

// Per shard, the keys of `keys` (of `bits` bits) that its range holds, as an array text.
std::vector<std::string> splitByShard(const std::vector<uint32_t>& keys, size_t shards, int bits) {
    // Gives one text per shard, {} for a shard without keys, so that the result lines up with
    // askAll()'s parameters. `bits` must stay below 32 for the mask's shift. The keys go out as
    // plain numbers without anything above their `bits` low bits.
    std::vector<std::vector<int64_t>> perShard(shards);
    for (uint32_t key : keys) perShard[KeyRows::shardOf(key, shards, bits)].push_back(key & ((1u << bits) - 1));
    std::vector<std::string> texts;
    for (const auto& mine : perShard) texts.push_back(arrayText(mine));
    return texts;
}

// A query's codes as the shards are asked for their counts: the distinct ones, those of
// each shard's range, and their counts summed over the rows that come back.
class CodeAsk {
public:
    // Codes 7, 3, 7 become distinct = {3, 7} and summed = {0, 0}: each code is asked for once, and
    // countsOf() spreads the sums over the original order again. Masking comes before sorting, so
    // that codes differing only above the mask fall together.
    CodeAsk(const std::vector<uint32_t>& codes, size_t shards) {
        for (uint32_t code : codes) distinct.push_back(code & KeyRows::kCodeMask);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        perShard = splitByShard(distinct, shards, KeyRows::kCodeBits);
        summed.assign(distinct.size(), 0);
    }
    // Takes one row of any shard and any segment. A code with postings in several segments gets
    // their counts added up; one with no row at all keeps 0.
    void add(int32_t bucket, std::string_view data) {
        for (const auto& [code, count] : KeyRows::decodeCounts(bucket, data)) {
            // A row holds its neighbours' counts too.
            const auto found = std::lower_bound(distinct.begin(), distinct.end(), code);
            if (found != distinct.end() && *found == code) summed[static_cast<size_t>(found - distinct.begin())] += count;
        }
    }
    // Parallel to `codes`.
    std::vector<uint32_t> countsOf(const std::vector<uint32_t>& codes) const {
        // `codes` must be the ones the constructor got, since the position found is not compared
        // with the code. A code that occurs twice gets its full count both times.
        std::vector<uint32_t> result;
        for (uint32_t code : codes)
            result.push_back(summed[static_cast<size_t>(
                std::lower_bound(distinct.begin(), distinct.end(), code & KeyRows::kCodeMask) - distinct.begin())]);
        return result;
    }
    // One text for each shard. The callers move the texts out into the statement's parameters, so
    // they serve a single request; add() and countsOf() do not need them.
    std::vector<std::string> perShard;  // array texts

private:
    // Ascending and without repeats, as the binary searches need; `summed` is parallel to it.
    std::vector<uint32_t> distinct;
    std::vector<uint32_t> summed;
};

// Postings per code of `codes` (parallel to them) over all segments of all shards, asked
// of every shard at once.
std::vector<uint32_t> countsOf(std::vector<std::unique_ptr<PgConnection>>& shards, const std::vector<uint32_t>& codes) {
    CodeAsk ask(codes, shards.size());
    std::vector<std::vector<PgParam>> params;
    for (std::string& text : ask.perShard) params.push_back({std::move(text)});
    for (const PgResult& rows :
         askAll(shards, "SELECT bucket, data FROM code_counts WHERE bucket = " + bucketsOf("count_shift", 1), params))
        for (int r = 0; r < rows.rows(); ++r) ask.add(static_cast<int32_t>(rows.integer(r, 0)), rows.bytes(r, 1));
    return ask.countsOf(codes);
}

CatalogTotals totalsOf(const PgResult& row) {
    CatalogTotals totals;
    totals.tracks = static_cast<size_t>(row.integer(0, 0));
    totals.units = row.real(0, 1);
    totals.postings = static_cast<size_t>(row.integer(0, 2));
    return totals;
}

// catalog_state has exactly one row, put there by the first schema step and held to id 1 by its
// CHECK, so totalsOf() reads row 0 without looking whether there is one. The columns must stay in
// the order totalsOf() takes them.
constexpr const char* kTotalsSql = "SELECT tracks, units, postings FROM catalog_state";

// Every change of a shard's code counts (new keys, a removed song's counts) counts one up
// in its key_meta, so that a front end keeps the counts and reads them again only then.
const std::string kCountChangesSql =
    "SELECT 2, COALESCE((SELECT value::bigint FROM key_meta WHERE key = 'count_changes'), 0), NULL::bytea";
// Must run in the transaction that changes the counts, so that a reader sees the new counts with
// the new number or neither. The first change stores 1, and a shard without the row reads as 0. A
// merge does not call it: it adds up the counts of its segments, and the sum per code stays the
// same.
void countChange(PgConnection& shard) {
    shard.run("INSERT INTO key_meta (key, value) VALUES ('count_changes', '1') ON CONFLICT (key)"
              " DO UPDATE SET value = (key_meta.value::bigint + 1)::text");
}

// `counts` comes in ascending code order from all callers. `shift` has to be the value kept as the
// segment's count_shift, because readers work out the bucket numbers from that column and would
// not find rows written at another width.
void writeCounts(PgConnection& shard, int64_t segment, const std::vector<std::pair<uint32_t, uint32_t>>& counts,
                 int shift) {
    std::vector<PgParam> values;
    for (auto& [bucket, data] : KeyRows::encodeCounts(counts, shift))
        values.insert(values.end(), {PgParam(static_cast<int64_t>(bucket)), PgParam(segment), PgParam::bytes(std::move(data))});
    insertRows(shard, "INSERT INTO code_counts (bucket, segment, data)", 3, values);
}

// Drops the postings of every key with more than `limit` of them (PairKeys::commonLimit of
// the catalog as it is): a query would not count such a key, and reading it would be most
// of its reading. `sorted` by key.
void dropCommonKeys(std::vector<KeyPosting>& sorted, size_t limit) {
    auto kept = sorted.begin();
    for (auto from = sorted.begin(); from != sorted.end();) {
        const auto to = std::find_if(from, sorted.end(), [&](const KeyPosting& p) { return p.code != from->code; });
        if (static_cast<size_t>(to - from) <= limit) kept = std::copy(from, to, kept);
        from = to;
    }
    sorted.erase(kept, sorted.end());
}

// The limit above for the catalog's totals now.
size_t commonKeyLimit(PgConnection& records) {
    return PairKeys::commonLimit(static_cast<size_t>(records.run("SELECT postings FROM catalog_state").integer(0, 0)));
}

// May be called several times for one segment, but each call must bring whole buckets: a bucket
// split over two calls would be inserted twice under the same primary key and fail. `shift` must
// end up in the segment's row, as lookups compute buckets from it.
void writeKeyRows(PgConnection& shard, int64_t segment, std::span<const KeyPosting> sorted, int shift) {
    std::vector<PgParam> values;
    for (auto& [bucket, data] : KeyRows::encode(sorted, shift))
        values.insert(values.end(), {PgParam(static_cast<int64_t>(bucket)), PgParam(segment), PgParam::bytes(std::move(data))});
    insertRows(shard, "INSERT INTO packed_rows (bucket, segment, data)", 3, values);
}

// Count rows aim at fewer codes a row than posting rows: a query reads many codes' counts.
constexpr size_t kCountsPerRow = 16;

// Takes a removed song's code counts off the segment that holds its keys, once.
void takeOffCounts(PgConnection& shard, int64_t track, const std::map<uint32_t, uint32_t>& counts) {
    PgTransaction transaction(shard);
    shard.run("SELECT pg_advisory_xact_lock($1)", {kKeyLock});
    // Deleting the row that ties the song to its segment is what makes this happen once: a second
    // call finds no row and takes nothing off. A song whose keys were never written here has no
    // row either, so no counts are taken that were never added.
    const PgResult found = shard.run(
        "DELETE FROM indexed i USING segments s WHERE i.track_id = $1 AND s.segment = i.segment"
        " RETURNING s.segment, s.count_shift", {track});
    if (found.rows() && !counts.empty()) {
        const int64_t segment = found.integer(0, 0);
        const int shift = static_cast<int>(found.integer(0, 1));
        std::vector<int64_t> buckets;
        // The map runs in code order, so the codes of one bucket are neighbours and comparing with
        // the last bucket is enough to ask for each only once.
        for (const auto& entry : counts) {
            const int64_t bucket = KeyRows::bucketOf(entry.first, shift);
            if (buckets.empty() || buckets.back() != bucket) buckets.push_back(bucket);
        }
        const PgResult rows = shard.run(
            "SELECT bucket, data FROM code_counts WHERE segment = $1 AND bucket = ANY($2::integer[])",
            {segment, arrayText(buckets)}, Binary::Binary);
        for (int r = 0; r < rows.rows(); ++r) {
            const int32_t bucket = static_cast<int32_t>(rows.integer(r, 0));
            std::vector<std::pair<uint32_t, uint32_t>> left;
            for (auto [code, count] : KeyRows::decodeCounts(bucket, rows.bytes(r, 1))) {
                const auto taken = counts.find(code);
                // The counts are unsigned: without the minimum, taking 3 from 2 would wrap to a
                // huge number. Here it gives 0, and the next line leaves such a code out of the
                // row.
                if (taken != counts.end()) count -= std::min(count, taken->second);
                if (count > 0) left.push_back({code, count});
            }
            if (left.empty()) {
                shard.run("DELETE FROM code_counts WHERE bucket = $1 AND segment = $2", {int64_t{bucket}, segment});
                continue;
            }
            // All codes in `left` come from one bucket and are encoded at the width it was written
            // with, so encodeCounts() returns a single row for the same bucket number. `left` must
            // not be empty for front(), which the branch above sees to.
            std::string data = std::move(KeyRows::encodeCounts(left, shift).front().second);
            shard.run("UPDATE code_counts SET data = $1 WHERE bucket = $2 AND segment = $3",
                      {PgParam::bytes(std::move(data)), int64_t{bucket}, segment});
        }
        countChange(shard);
    }
    transaction.commit();
}

// The first record schema's chunks (zlib-packed entries and onsets of any width) as
// parts of `units`, song by song, in the upgrade's transaction; then the chunks go.
void rewriteChunks(PgConnection& db, uint32_t units) {
    const int64_t songs = db.run("SELECT count(*) FROM tracks").integer(0, 0);
    if (songs) Log::line("catalog: rewriting the data of %lld songs in parts of %u code units",
                         static_cast<long long>(songs), units);
    // Pages through the songs by id, 64 at a time, so that only one batch of inflated chunks is in
    // memory. Starting after the last id seen costs the same for a late batch as for an early one.
    int64_t after = 0, done = 0;
    for (;;) {
        const PgResult batch = db.run("SELECT id FROM tracks WHERE id > $1 ORDER BY id LIMIT 64", {after});
        if (!batch.rows()) break;
        std::vector<int64_t> ids;
        for (int r = 0; r < batch.rows(); ++r) ids.push_back(batch.integer(r, 0));
        after = ids.back();
        const PgResult chunks = db.run(
            "SELECT track_id, entries_size, entries, onsets_size, onsets FROM chunks"
            " WHERE track_id = ANY($1::bigint[]) ORDER BY track_id, chunk",
            {arrayText(ids)}, Binary::Binary);
        std::map<int64_t, TrackIndex> indexes;
        std::set<int64_t> damaged;
        for (int r = 0; r < chunks.rows(); ++r) {
            const int64_t id = chunks.integer(r, 0);
            try {
                // This creates the song's entry before its chunk is decoded, so a damaged song
                // appears in `indexes` too, possibly with the data of its earlier chunks. Chunks
                // arrive in order, so the entries are appended in the order they were stored.
                TrackIndex& index = indexes[id];
                for (const IndexEntry& entry : decodeEntries(inflateBytes(chunks.bytes(r, 2), chunks.integer(r, 1))))
                    index.entries.push_back(entry);
                for (const OnsetMark& onset : decodeOnsets(inflateBytes(chunks.bytes(r, 4), chunks.integer(r, 3))))
                    index.onsets.push_back(onset);
            } catch (const DamagedTrackData& damage) {
                // What cannot be read is not made up: the song keeps no parts, and check names it.
                if (damaged.insert(id).second)
                    Log::line("catalog: the data of song %lld does not read back (%s); it keeps none",
                              static_cast<long long>(id), damage.what());
            }
        }
        std::vector<PgParam> values;
        for (const auto& [id, index] : indexes) {
            // One unreadable chunk leaves the song out whole: parts made from the other chunks
            // would look like a complete song with a gap in it.
            if (damaged.count(id)) continue;
            for (TrackParts::Part& part : TrackParts::split(index, units))
                values.insert(values.end(), {PgParam(id), PgParam(static_cast<int64_t>(part.number)),
                                             PgParam::bytes(std::move(part.bytes))});
        }
        insertRows(db, "INSERT INTO parts (track_id, part, data)", 3, values);
        done += static_cast<int64_t>(ids.size());
        // `done` grows by up to 64 a batch, so the remainder falls below 64 about once in 4,096
        // songs: 4,096 speaks, 4,160 does not.
        if (done % 4096 < 64) Log::line("catalog: %lld of %lld songs rewritten", static_cast<long long>(done),
                                        static_cast<long long>(songs));
    }
    db.run("DROP TABLE chunks");
}

}  // namespace

// The connections one piece of work uses: the record database and every shard, in shard number
// order, since shards[s] is taken as shard s everywhere. Records and shards are separate
// connections even when they lead to the same database, so a statement or transaction can be open
// on both at once.
struct PostgresCatalog::Session {
    std::unique_ptr<PgConnection> records;
    std::vector<std::unique_ptr<PgConnection>> shards;
};

PostgresCatalog::PostgresCatalog(std::string records, std::vector<std::string> shards, PostgresTuning chosen)
    : recordsUrl(std::move(records)), shardUrls(std::move(shards)), tuning(chosen) {
    try {
        // True means an upgrade removed keys that only the records can give again. They are
        // written before the constructor returns, so the first query already finds songs. A
        // failure leaves the constructor with the masked name of the catalog in its message.
        if (createSchema()) {
            // The upgrade dropped the old keys; until they are written anew nothing is found.
            Log::line("catalog: %s: the key index is of an older kind; writing its keys anew from the records",
                      name().c_str());
            Log::line("catalog: %zu songs indexed", indexPending());
        }
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot open the catalog " + name() + ": " + error.what());
    }
}

PostgresCatalog::~PostgresCatalog() {
    const size_t waiting = ownWaiting();
    if (waiting == 0) return;
    try {
        indexOwn();
    } catch (const std::exception& error) {
        Log::line("catalog: the keys of %zu songs wait for the next writer: %s", waiting, error.what());
    }
}

size_t PostgresCatalog::ownWaiting() const {
    const std::lock_guard<std::mutex> hold(ownLock);
    return ownPending.size();
}

// rfind with position 0 compares at the start only, so a scheme further inside the text does not
// count. Connection strings of the "host=... dbname=..." form return false, which connect() relies
// on to tell the two forms apart.
bool PostgresCatalog::isLocation(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::unique_ptr<PostgresCatalog> PostgresCatalog::open(const std::string& records, PostgresTuning tuning) {
    const std::filesystem::path file = Folders::configHome() / "catalog.conf";
    std::vector<std::string> shards;
    std::ifstream in(file);
    std::string line;
    // Without the file the first getline fails, no shard is listed and the key index lives in the
    // record database. Everything from a # on is cut off, so a value cannot contain one; blank and
    // comment lines still count for the line number in messages.
    for (int number = 1; std::getline(in, line); ++number) {
        line = line.substr(0, line.find('#'));
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        // The first = separates the name from the value, so further ones, as in a URL's options,
        // stay part of the value.
        const size_t equals = line.find('=');
        auto trim = [](std::string text) {
            const size_t from = text.find_first_not_of(" \t\r");
            if (from == std::string::npos) return std::string();
            return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
        };
        // Lines are never quoted back: they may hold a password.
        if (equals == std::string::npos || trim(line.substr(0, equals)) != "shard")
            throw std::runtime_error(file.string() + ": line " + std::to_string(number) +
                                     " is not \"shard = URL\"");
        // The order of the lines numbers the shards, and the number decides which keys a shard
        // holds. createSchema() compares it with what the shard itself has stored and refuses a
        // changed order.
        shards.push_back(trim(line.substr(equals + 1)));
    }
    return std::make_unique<PostgresCatalog>(records, shards, tuning);
}

std::string PostgresCatalog::name() const { return PgConnection::masked(recordsUrl); }

// Without shard URLs the record database serves as the one shard, as in connect(), so the count
// kept in the catalog and the key split never see 0.
size_t PostgresCatalog::shardCount() const { return std::max<size_t>(1, shardUrls.size()); }

std::unique_ptr<PostgresCatalog::Session> PostgresCatalog::connect(Access access) const {
    // Writers reach primaries only, whichever host of a URL's list that is now; readers
    // take the first server that answers, a standby too.
    auto target = [access](const std::string& url) {
        if (access == Access::Read || url.find("target_session_attrs") != std::string::npos) return url;
        if (!isLocation(url)) return url + " target_session_attrs=read-write";
        return url + (url.find('?') == std::string::npos ? "?" : "&") + "target_session_attrs=read-write";
    };
    auto session = std::make_unique<Session>();
    session->records = std::make_unique<PgConnection>(target(recordsUrl));
    if (shardUrls.empty()) session->shards.push_back(std::make_unique<PgConnection>(target(recordsUrl)));
    for (const std::string& url : shardUrls) session->shards.push_back(std::make_unique<PgConnection>(target(url)));
    if (access == Access::Read && tuning.keyReadAhead > 0)
        for (auto& shard : session->shards) {
            shard->run("SET enable_indexscan = off");
            shard->run("SET effective_io_concurrency = " + std::to_string(tuning.keyReadAhead));
        }
    return session;
}

// Runs `work` on a pooled session; a lost server (a failover) is retried on new
// connections until `retrySeconds` have passed.
template <class Work>
auto PostgresCatalog::withSession(Access access, Work&& work) const {
    // `work` can run more than once, from its start and on another session, so it must not build
    // on what an earlier attempt left outside it. The lambdas in this class create their results
    // inside themselves for that reason. It also has to return a value, because the result is kept
    // while the session goes back.
    const double retrySeconds = access == Access::Write ? tuning.retrySeconds : tuning.readRetrySeconds;
    // Two pools, picked by a bool used as index: 0 for reading, 1 for writing. They stay apart
    // because a reading session may lead to a standby, where a writer would fail.
    auto& idle = pools[access == Access::Write];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(retrySeconds);
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Session> session;
        try {
            {
                std::lock_guard guard(poolLock);
                if (!idle.empty()) {
                    session = std::move(idle.back());
                    idle.pop_back();
                }
            }
            if (!session) session = connect(access);
            // The lock is not held here, so threads work at the same time on sessions of their
            // own. If this throws, the session is destroyed instead of going back to the pool, and
            // with it connections that might be in the middle of a transaction.
            auto result = work(*session);
            std::lock_guard guard(poolLock);
            idle.push_back(std::move(session));
            return result;
        } catch (const PgError& error) {
            // Only a lost connection is tried again; a failed statement would fail the same way on
            // a new one. The deadline is fixed before the first attempt, so slow attempts use up
            // the time as well: with 10 seconds there can be some 50 quick attempts, or two of 5
            // seconds.
            if (!error.connectionLost || std::chrono::steady_clock::now() > deadline) throw;
            if (attempt == 0) Log::line("catalog: %s; trying again", error.what());
            // Every pooled connection may lead to the lost server.
            std::lock_guard guard(poolLock);
            // Empties the pool of this kind of access only. The guard ends with the catch block,
            // so other threads can use the pool during the pause below.
            idle.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool PostgresCatalog::createSchema() {
    Session session = std::move(*connect(Access::Read));
    PgConnection& records = *session.records;
    upgrade(records, "kestrel_meta", kRecordSteps, "the record database " + name(), [&](size_t step) {
        if (step != 1) return;
        if (tuning.partUnits == 0) throw std::invalid_argument("a record part must span at least one code unit");
        records.run("INSERT INTO kestrel_meta (key, value) VALUES ('part_units', $1)",
                    {static_cast<int64_t>(tuning.partUnits)});
        rewriteChunks(records, tuning.partUnits);
    });
    const auto units = metaValue(records, "kestrel_meta", "part_units");
    partUnits = units ? static_cast<uint32_t>(std::strtoul(units->c_str(), nullptr, 10)) : 0;
    if (partUnits == 0) throw std::runtime_error("the record database's part width is missing or damaged");
    const std::string shardText = std::to_string(shardCount());
    std::string catalogId;
    if (auto id = metaValue(records, "kestrel_meta", "catalog_id")) {
        catalogId = *id;
        const auto count = metaValue(records, "kestrel_meta", "shard_count");
        if (count && *count != shardText)
            throw std::runtime_error("the catalog is split over " + *count + " shards, the settings name " +
                                     shardText + " (see $XDG_CONFIG_HOME/kestrel/catalog.conf)");
    } else {
        PgTransaction transaction(records);
        records.run("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
        records.run("INSERT INTO kestrel_meta (key, value) VALUES ('catalog_id', gen_random_uuid()::text),"
                    " ('shard_count', $1) ON CONFLICT (key) DO NOTHING",
                    {shardText});
        transaction.commit();
        catalogId = *metaValue(records, "kestrel_meta", "catalog_id");
    }
    bool rekey = false;
    for (size_t s = 0; s < session.shards.size(); ++s) {
        PgConnection& shard = *session.shards[s];
        const std::string what = "shard " + std::to_string(s + 1);
        const int found = upgrade(shard, "key_meta", kShardSteps, what);
        // Keys of an older kind are gone; the rows they left are reclaimed.
        const bool older = found > 0 && found < static_cast<int>(kShardSteps.size());
        rekey = rekey || older;
        if (older) shard.run("VACUUM (ANALYZE) packed_rows, code_counts, segments");
        keepKeyRowsInline(shard, what);
        const auto owner = metaValue(shard, "key_meta", "catalog_id");
        if (!owner) {
            PgTransaction transaction(shard);
            shard.run("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
            shard.run("INSERT INTO key_meta (key, value) VALUES ('catalog_id', $1), ('shard', $2),"
                      " ('shard_count', $3) ON CONFLICT (key) DO NOTHING",
                      {catalogId, std::to_string(s), shardText});
            transaction.commit();
        }
        if (metaValue(shard, "key_meta", "catalog_id") != catalogId)
            throw std::runtime_error(what + " belongs to another catalog");
        if (metaValue(shard, "key_meta", "shard") != std::to_string(s) ||
            metaValue(shard, "key_meta", "shard_count") != shardText)
            throw std::runtime_error(what + " holds another part of the key index: the shards are listed in another "
                                            "order than when the catalog was made");
    }
    std::lock_guard guard(poolLock);
    pools[0].push_back(std::make_unique<Session>(std::move(session)));
    return rekey;
}

int64_t PostgresCatalog::addTrack(const TrackInfo& info, const TrackIndex& index) {
    const int64_t id = addRecord(info, index);
    // The song is kept from here on; its keys follow (now, or with the next batch).
    size_t waiting = 0;
    {
        const std::lock_guard<std::mutex> hold(ownLock);
        ownPending.push_back(id);
        waiting = ownPending.size();
    }
    if (waiting >= tuning.keyBatch || !caughtUp) {
        try {
            indexOwn();
        } catch (const std::exception& error) {
            Log::line("catalog: the keys of song %lld wait for the next writer: %s", static_cast<long long>(id),
                      error.what());
        }
    }
    return id;
}

int64_t PostgresCatalog::addRecord(const TrackInfo& info, const TrackIndex& index) {
    std::vector<TrackParts::Part> parts = TrackParts::split(index, partUnits);
    // Uses the last element as the latest time, so entries and onsets must come in time order.
    uint32_t lastTime = 0;
    if (!index.entries.empty()) lastTime = index.entries.back().time;
    if (!index.onsets.empty()) lastTime = std::max(lastTime, index.onsets.back().time);
    // At least one unit more than the last time in the index, and at least the duration in units
    // of 0.023 seconds. A song of 23 seconds has about 1,000 units, but with an entry at time
    // 1,200 its length is 1,201. An empty index still gives 1 or more.
    const uint32_t lengthUnits = std::max(lastTime + 1, static_cast<uint32_t>(info.durationSeconds / 0.023));

    return withSession(Access::Write, [&](Session& session) {
        PgConnection& db = *session.records;
        PgTransaction transaction(db);
        // A known digest inserts nothing and returns no row, without an error that would abort the
        // transaction. If another writer is adding the same digest, the statement waits for that
        // one to commit or roll back, so two writers cannot both store it.
        const PgResult inserted = db.run(
            "INSERT INTO tracks (artist, title, duration, source_path, digest, length_units, window_spacing,"
            " entry_count, onset_count) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
            " ON CONFLICT (digest) DO NOTHING RETURNING id",
            {info.artist, info.title, info.durationSeconds, info.sourcePath, info.digest,
             static_cast<int64_t>(lengthUnits), index.windowSpacingSeconds,
             static_cast<int64_t>(index.entries.size()), static_cast<int64_t>(index.onsets.size())});
        if (!inserted.rows()) {
            const PgResult existing = db.run("SELECT id FROM tracks WHERE digest = $1", {info.digest});
            // Leaves through the open transaction, which then rolls back having changed nothing.
            // The id is 0 if the other song was removed between the two statements.
            throw DuplicateTrack(existing.rows() ? existing.integer(0, 0) : 0);
        }
        const int64_t newId = inserted.integer(0, 0);
        std::vector<PgParam> values;
        for (const TrackParts::Part& part : parts)
            values.insert(values.end(), {PgParam(newId), PgParam(static_cast<int64_t>(part.number)), PgParam::bytes(part.bytes)});
        insertRows(db, "INSERT INTO parts (track_id, part, data)", 3, values);
        // The totals change in the song's own transaction, so they match the tracks table whenever
        // a reader looks. The row stays locked until the commit, which makes writers take turns
        // here.
        db.run("UPDATE catalog_state SET changes = changes + 1, tracks = tracks + 1, units = units + $1,"
               " postings = postings + $2",
               {static_cast<double>(lengthUnits), static_cast<int64_t>(index.entries.size())});
        transaction.commit();
        return newId;
    });
}

size_t PostgresCatalog::indexPending() {
    // The scan below covers this writer's songs kept so far; later ones stay waiting.
    std::vector<int64_t> taken;
    {
        const std::lock_guard<std::mutex> hold(ownLock);
        taken.swap(ownPending);
    }
    size_t written = 0;
    try {
        written = withSession(Access::Write, [&](Session& session) {
            const TrackIds all = idsOf(session.records->run("SELECT id FROM tracks"));
            std::vector<int64_t> missing;
            for (auto& shard : session.shards) {
                const TrackIds done = idsOf(shard->run("SELECT track_id FROM indexed"));
                for (int64_t id : all.ids)
                    if (!done.contains(id)) missing.push_back(id);
            }
            std::sort(missing.begin(), missing.end());
            missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
            indexTracksAndCompact(session, missing);
            return missing.size();
        });
    } catch (...) {
        const std::lock_guard<std::mutex> hold(ownLock);
        ownPending.insert(ownPending.begin(), taken.begin(), taken.end());
        throw;
    }
    {
        const std::lock_guard<std::mutex> hold(ownLock);
        ownSinceScan = 0;
    }
    caughtUp = true;
    return written;
}

void PostgresCatalog::indexOwn() {
    std::vector<int64_t> own;
    bool scan = false;
    {
        const std::lock_guard<std::mutex> hold(ownLock);
        // Reading every song's id costs in proportion to the catalog, so the songs of
        // writers killed meanwhile are looked for once a process and then now and then.
        ownSinceScan += ownPending.size();
        scan = !caughtUp || ownSinceScan >= kOwnSongsPerScan;
        if (!scan) own.swap(ownPending);
    }
    if (scan) {
        indexPending();
        return;
    }
    if (own.empty()) return;  // another thread took them
    try {
        withSession(Access::Write, [&](Session& session) {
            indexTracksAndCompact(session, own);
            return 0;
        });
    } catch (...) {
        // Their records are kept; the next call looks for every song without keys.
        const std::lock_guard<std::mutex> hold(ownLock);
        ownPending.insert(ownPending.begin(), own.begin(), own.end());
        caughtUp = false;
        throw;
    }
}

void PostgresCatalog::indexTracksAndCompact(Session& session, const std::vector<int64_t>& ids) {
    for (size_t first = 0; first < ids.size(); first += kIndexBatch) {
        const std::vector<int64_t> batch(
            ids.begin() + static_cast<std::ptrdiff_t>(first),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kIndexBatch)));
        indexTracks(session, batch);
    }
    for (size_t s = 0; s < session.shards.size(); ++s) compact(session, s);
}

namespace {

// How many postings each code has, of postings sorted by code.
std::vector<std::pair<uint32_t, uint32_t>> countsOf(std::span<const KeyPosting> sorted) {
    // Counts runs of equal codes, so equal codes must stand together: codes 3, 3, 7 give (3, 2)
    // and (7, 1). The result is in ascending order like its input.
    std::vector<std::pair<uint32_t, uint32_t>> counts;
    for (const KeyPosting& posting : sorted) {
        if (counts.empty() || counts.back().first != posting.code) counts.push_back({posting.code, 0});
        ++counts.back().second;
    }
    return counts;
}

// Sorted without repeats, without the postings of songs in `drop`.
void settle(std::vector<KeyPosting>& postings, const TrackIds& drop) {
    // The dropped songs go first, so that they are not sorted for nothing. Removing repeats needs
    // the sort before it, as unique compares neighbours only.
    std::erase_if(postings, [&](const KeyPosting& p) { return drop.contains(p.track); });
    std::sort(postings.begin(), postings.end());
    postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
}

}  // namespace

void PostgresCatalog::indexTracks(Session& session, const std::vector<int64_t>& ids) {
    const PgResult rows = session.records->run(
        "SELECT track_id, data FROM parts WHERE track_id = ANY($1::bigint[])", {arrayText(ids)}, Binary::Binary);
    const size_t shards = session.shards.size();
    std::vector<std::vector<KeyPosting>> codes(shards), pairs(shards);  // by code range, by pair key range
    for (int r = 0; r < rows.rows(); ++r) {
        const int64_t track = rows.integer(r, 0);
        std::vector<IndexEntry> entries;
        std::vector<OnsetMark> onsets;
        TrackParts::read(rows.bytes(r, 1), entries, onsets);
        for (const IndexEntry& entry : entries) {
            const uint32_t code = entry.code & KeyRows::kCodeMask;
            codes[KeyRows::shardOf(code, shards, KeyRows::kCodeBits)].push_back({code, track, entry.time});
        }
        // A part holds whole times, so its pairs are the song's there.
        for (const IndexEntry& key : PairKeys::of(entries))
            pairs[KeyRows::shardOf(key.code, shards)].push_back({key.code, track, key.time});
    }
    const size_t common = commonKeyLimit(*session.records);
    for (size_t s = 0; s < shards; ++s) {
        PgConnection& shard = *session.shards[s];
        PgTransaction transaction(shard);
        shard.run("SELECT pg_advisory_xact_lock($1)", {kKeyLock});
        // Another writer may have indexed some of them meanwhile.
        const TrackIds already =
            idsOf(shard.run("SELECT track_id FROM indexed WHERE track_id = ANY($1::bigint[])", {arrayText(ids)}));
        std::vector<int64_t> fresh;
        for (int64_t id : ids)
            if (!already.contains(id)) fresh.push_back(id);
        if (fresh.empty()) continue;
        settle(codes[s], already);
        settle(pairs[s], already);
        dropCommonKeys(pairs[s], common);
        std::optional<int64_t> segment;
        if (!codes[s].empty() || !pairs[s].empty()) {
            const std::vector<std::pair<uint32_t, uint32_t>> counts = countsOf(codes[s]);
            const int shift = KeyRows::shiftFor(pairs[s].size(), tuning.postingsPerRow);
            const int countShift = KeyRows::shiftFor(counts.size(), kCountsPerRow, KeyRows::kCodeBits);
            segment = shard.run("INSERT INTO segments (shift, postings, count_shift) VALUES ($1, $2, $3) RETURNING segment",
                                {static_cast<int64_t>(shift), static_cast<int64_t>(pairs[s].size()),
                                 static_cast<int64_t>(countShift)})
                          .integer(0, 0);
            writeCounts(shard, *segment, counts, countShift);
            writeKeyRows(shard, *segment, pairs[s], shift);
            countChange(shard);
        }
        shard.run("INSERT INTO indexed (track_id, segment) SELECT unnest($1::bigint[]), $2",
                  {arrayText(fresh), segment ? PgParam(*segment) : PgParam::null()});
        transaction.commit();
    }
}

void PostgresCatalog::writeKeys(const std::vector<int64_t>& tracks, const std::vector<std::pair<uint32_t, uint32_t>>& codeCounts,
                                size_t ranges, const PairProducer& produce) {
    withSession(Access::Write, [&](Session& session) {
        const size_t shards = session.shards.size();
        // One transaction a shard, all open until every range is written.
        std::vector<std::unique_ptr<PgTransaction>> transactions;
        std::vector<int64_t> segments;
        for (auto& shard : session.shards) {
            transactions.push_back(std::make_unique<PgTransaction>(*shard));
            shard->run("SELECT pg_advisory_xact_lock($1)", {kKeyLock});
            segments.push_back(
                shard->run("INSERT INTO segments (shift, postings, count_shift) VALUES (0, 0, 0) RETURNING segment").integer(0, 0));
        }
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> counts(shards);
        for (const auto& [code, count] : codeCounts)
            if (count > 0) counts[KeyRows::shardOf(code, shards, KeyRows::kCodeBits)].push_back({code & KeyRows::kCodeMask, count});
        for (auto& mine : counts) std::sort(mine.begin(), mine.end());
        std::vector<int> shifts(shards, -1);
        std::vector<int64_t> totals(shards, 0);
        const size_t common = commonKeyLimit(*session.records);
        // Blocks of a power of two, so that every bucket lies in one block.
        int blockBits = 0;
        while (blockBits < KeyRows::kKeyBits && (uint64_t{1} << (KeyRows::kKeyBits - blockBits)) > std::max<size_t>(1, ranges))
            ++blockBits;
        const size_t blocks = size_t{1} << (KeyRows::kKeyBits - blockBits);
        for (uint64_t block = 0; block < (uint64_t{1} << KeyRows::kKeyBits); block += uint64_t{1} << blockBits) {
            std::vector<KeyPosting> postings;
            produce(static_cast<uint32_t>(block), static_cast<uint32_t>(block + (uint64_t{1} << blockBits) - 1), postings);
            if (!std::is_sorted(postings.begin(), postings.end())) std::sort(postings.begin(), postings.end());
            postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
            dropCommonKeys(postings, common);
            // Each shard's keys are a stretch of the sorted postings.
            for (size_t from = 0; from < postings.size();) {
                const size_t s = KeyRows::shardOf(postings[from].code, shards);
                size_t to = from;
                while (to < postings.size() && KeyRows::shardOf(postings[to].code, shards) == s) ++to;
                const std::span<const KeyPosting> mine(postings.data() + from, to - from);
                from = to;
                // The width from the first block's share of the whole.
                if (shifts[s] < 0)
                    shifts[s] = std::min(blockBits, KeyRows::shiftFor(mine.size() * blocks / shards, tuning.postingsPerRow));
                totals[s] += static_cast<int64_t>(mine.size());
                writeKeyRows(*session.shards[s], segments[s], mine, shifts[s]);
            }
        }
        for (size_t s = 0; s < shards; ++s) {
            PgConnection& shard = *session.shards[s];
            const int countShift = KeyRows::shiftFor(counts[s].size(), kCountsPerRow, KeyRows::kCodeBits);
            writeCounts(shard, segments[s], counts[s], countShift);
            countChange(shard);
            shard.run("UPDATE segments SET shift = $1, postings = $2, count_shift = $3 WHERE segment = $4",
                      {static_cast<int64_t>(std::max(shifts[s], 0)), totals[s], static_cast<int64_t>(countShift),
                       segments[s]});
            shard.run("INSERT INTO indexed (track_id, segment) SELECT unnest($1::bigint[]), $2",
                      {arrayText(tracks), segments[s]});
        }
        for (auto& transaction : transactions) transaction->commit();
        for (auto& shard : session.shards) shard->run("VACUUM (ANALYZE) packed_rows, code_counts, indexed, segments");
        return 0;
    });
}

namespace {

// The postings of the rows of segments `from` (id, width) whose keys lie in [first, last],
// of songs in `live`, sorted.
std::vector<KeyPosting> readRange(PgConnection& shard, const std::vector<std::pair<int64_t, int>>& from, uint32_t first,
                                  uint32_t last, const TrackIds& live) {
    std::vector<KeyPosting> postings;
    for (const auto& [segment, shift] : from) {
        // Each segment is asked at its own width, because the bucket numbers of the same keys
        // differ between widths.
        const PgResult rows = shard.run("SELECT bucket, data FROM packed_rows WHERE segment = $1 AND bucket BETWEEN $2 AND $3",
                                        {segment, static_cast<int64_t>(KeyRows::bucketOf(first, shift)),
                                         static_cast<int64_t>(KeyRows::bucketOf(last, shift))},
                                        Binary::Binary);
        for (int r = 0; r < rows.rows(); ++r)
            KeyRows::decode(static_cast<int32_t>(rows.integer(r, 0)), rows.bytes(r, 1),
                            [&](uint32_t key, int64_t track, uint32_t time) {
                                // The key check matters when an old segment's rows are wider than
                                // the range. With ranges of 256 keys, a row covering keys 0 to
                                // 1023 is read four times and gives each range its own quarter;
                                // without the check its postings would be written four times.
                                if (key >= first && key <= last && live.contains(track)) postings.push_back({key, track, time});
                            });
    }
    std::sort(postings.begin(), postings.end());
    return postings;
}

}  // namespace

namespace {

// A row of the segments table. `shift` is the width of its rows in packed_rows and `countShift` of
// those in code_counts; both are needed to find the rows again. `postings` counts pair postings,
// not codes.
struct Segment {
    int64_t id;
    int shift;
    int64_t postings;
    int countShift;
};

// Ordered by id, and ids come from a rising sequence, so the newest segment is last. compact()
// relies on this to pair it with the one before.
std::vector<Segment> segmentsOf(PgConnection& shard) {
    std::vector<Segment> segments;
    const PgResult listed = shard.run("SELECT segment, shift, postings, count_shift FROM segments ORDER BY segment");
    for (int r = 0; r < listed.rows(); ++r)
        segments.push_back({listed.integer(r, 0), static_cast<int>(listed.integer(r, 1)), listed.integer(r, 2),
                            static_cast<int>(listed.integer(r, 3))});
    return segments;
}

// The songs whose keys `segments` hold, of those still on record.
TrackIds liveOf(PgConnection& records, PgConnection& shard, const std::vector<Segment>& segments) {
    std::vector<int64_t> ids;
    for (const Segment& segment : segments) ids.push_back(segment.id);
    const TrackIds held =
        idsOf(shard.run("SELECT track_id FROM indexed WHERE segment = ANY($1::bigint[])", {arrayText(ids)}));
    return idsOf(records.run("SELECT id FROM tracks WHERE id = ANY($1::bigint[])", {arrayText(held.ids)}));
}

// Merges `old` into one new segment in the caller's transaction (which holds the key
// lock), dropping the postings of songs not in `live`; `progress(done, total)` after each
// key range. Returns the new segment.
Segment mergeSegments(PgConnection& shard, const std::vector<Segment>& old, const TrackIds& live, size_t commonLimit,
                      size_t postingsPerRow, size_t mergePostings,
                      const std::function<void(int64_t, int64_t)>& progress = {}) {
    int64_t total = 0;
    std::vector<std::pair<int64_t, int>> from;
    for (const Segment& segment : old) {
        total += segment.postings;
        from.push_back({segment.id, segment.shift});
    }
    const int shift = KeyRows::shiftFor(static_cast<size_t>(total), postingsPerRow);
    const int64_t id = shard.run("INSERT INTO segments (shift, postings, count_shift) VALUES ($1, 0, 0) RETURNING segment",
                                 {static_cast<int64_t>(shift)})
                           .integer(0, 0);
    // Key ranges small enough to hold in memory, whole buckets of the new width each;
    // the postings of removed songs stay behind.
    int rangeBits = KeyRows::kKeyBits;
    while (rangeBits > shift && (total >> (KeyRows::kKeyBits - rangeBits)) > static_cast<int64_t>(mergePostings))
        --rangeBits;
    int64_t kept = 0, read = 0;
    const uint64_t rangeSize = uint64_t{1} << rangeBits, keySpace = uint64_t{1} << KeyRows::kKeyBits;
    for (uint64_t first = 0; first < keySpace; first += rangeSize) {
        std::vector<KeyPosting> postings = readRange(shard, from, static_cast<uint32_t>(first),
                                                     static_cast<uint32_t>(first + rangeSize - 1), live);
        dropCommonKeys(postings, commonLimit);
        kept += static_cast<int64_t>(postings.size());
        writeKeyRows(shard, id, postings, shift);
        // The old segments' postings are spread evenly over the keys, near enough.
        read = static_cast<int64_t>(static_cast<double>(total) * static_cast<double>(first + rangeSize) /
                                    static_cast<double>(keySpace));
        if (progress) progress(read, total);
    }
    // The code counts add up (a removed song's were taken off when it went).
    std::map<uint32_t, uint32_t> summed;
    std::string oldIds;
    for (const Segment& segment : old) oldIds += (oldIds.empty() ? "{" : ",") + std::to_string(segment.id);
    oldIds += "}";
    const PgResult countRows = shard.run("SELECT bucket, data FROM code_counts WHERE segment = ANY($1::bigint[])",
                                         {oldIds}, Binary::Binary);
    for (int r = 0; r < countRows.rows(); ++r)
        for (const auto& [code, count] :
             KeyRows::decodeCounts(static_cast<int32_t>(countRows.integer(r, 0)), countRows.bytes(r, 1)))
            summed[code] += count;
    const std::vector<std::pair<uint32_t, uint32_t>> counts(summed.begin(), summed.end());
    const int countShift = KeyRows::shiftFor(counts.size(), kCountsPerRow, KeyRows::kCodeBits);
    writeCounts(shard, id, counts, countShift);
    for (const Segment& segment : old) {
        // By the bucket range of the segment's width, so the primary key finds the rows.
        shard.run("DELETE FROM packed_rows WHERE segment = $1 AND bucket BETWEEN $2 AND $3",
                  {segment.id, static_cast<int64_t>(KeyRows::bucketOf(0, segment.shift)),
                   static_cast<int64_t>(KeyRows::bucketOf(KeyRows::kKeyMask, segment.shift))});
        shard.run("DELETE FROM code_counts WHERE segment = $1 AND bucket BETWEEN $2 AND $3",
                  {segment.id, static_cast<int64_t>(KeyRows::bucketOf(0, segment.countShift)),
                   static_cast<int64_t>(KeyRows::bucketOf(KeyRows::kCodeMask, segment.countShift))});
    }
    shard.run("UPDATE indexed SET segment = $1 WHERE segment = ANY($2::bigint[])", {id, oldIds});
    shard.run("DELETE FROM segments WHERE segment = ANY($1::bigint[])", {oldIds});
    shard.run("UPDATE segments SET postings = $1, count_shift = $2 WHERE segment = $3",
              {kept, static_cast<int64_t>(countShift), id});
    return {id, shift, kept, countShift};
}

// After a merge the old rows are dead: lookups would step over them, and the planner
// would misjudge the new ones, until the next vacuum. Only changed pages are read.
void vacuumKeys(PgConnection& shard) { shard.run("VACUUM (ANALYZE) packed_rows, code_counts, indexed, segments"); }

// The new segment's index entries were placed among the old ones, which leave half-empty
// pages behind; built anew the index takes half the memory. Beside running lookups: they
// keep the old index until the new one is whole.
void rebuildKeyIndex(PgConnection& shard, const std::string& what) {
    // The merge is committed by the time this runs, so a failure is logged and the old index stays
    // in use. PostgreSQL refuses CONCURRENTLY inside a transaction, so callers must have ended
    // theirs.
    try {
        shard.run("REINDEX INDEX CONCURRENTLY packed_rows_pkey");
    } catch (const PgError& error) {
        // A rebuild cut short leaves an unfinished copy that writes would keep up.
        Log::line("catalog: %s: the key rows' index was not rebuilt (%s); the next compaction tries again", what.c_str(),
                  error.what());
        // On a lost connection the DROP could not be sent either.
        if (!error.connectionLost) shard.run("DROP INDEX CONCURRENTLY IF EXISTS packed_rows_pkey_ccnew");
    }
}

}  // namespace

void PostgresCatalog::compact(Session& session, size_t s) {
    PgConnection& shard = *session.shards[s];
    PgTransaction transaction(shard);
    shard.run("SELECT pg_advisory_xact_lock($1)", {kKeyLock});
    std::vector<Segment> segments = segmentsOf(shard);
    int64_t rewritten = 0;
    // As in the in-process index: the newest segment merges into the one before once it
    // has half its size, so each posting is rewritten a logarithmic number of times.
    while (segments.size() >= 2) {
        const Segment last = segments.back();
        const Segment before = segments[segments.size() - 2];
        if (last.postings * 2 < before.postings && segments.size() <= tuning.maxSegments) break;
        const Segment made = mergeSegments(shard, {before, last}, liveOf(*session.records, shard, {before, last}),
                                           commonKeyLimit(*session.records), tuning.postingsPerRow, tuning.mergePostings);
        rewritten += before.postings + last.postings;
        segments.resize(segments.size() - 2);
        segments.push_back(made);
    }
    transaction.commit();
    if (rewritten == 0) return;
    int64_t all = 0;
    for (const Segment& segment : segments) all += segment.postings;
    // A vacuum reads the key table's whole index, which grows with the catalog, while the
    // rows a merge of the newest songs leaves dead are few and skipped at little cost: so
    // the shard is vacuumed once the rows rewritten since reach an eighth of its keys.
    bool due = false;
    {
        const std::lock_guard<std::mutex> hold(ownLock);
        if (deadSinceVacuum.size() <= s) deadSinceVacuum.resize(s + 1, 0);
        deadSinceVacuum[s] += rewritten;
        due = deadSinceVacuum[s] * 8 >= all;
        if (due) deadSinceVacuum[s] = 0;
    }
    if (due) vacuumKeys(shard);
}

std::vector<KeyCompaction> PostgresCatalog::compactKeys(const CompactionProgress& progress) {
    return withSession(Access::Write, [&](Session& session) {
        const size_t shards = session.shards.size();
        // Every shard's key lock before the songs on record are read: a song whose keys
        // are in a segment has its record committed by then, so no live posting is dropped.
        std::vector<std::unique_ptr<PgTransaction>> transactions;
        std::vector<std::vector<Segment>> segments;
        for (auto& shard : session.shards) {
            transactions.push_back(std::make_unique<PgTransaction>(*shard));
            shard->run("SELECT pg_advisory_xact_lock($1)", {kKeyLock});
            segments.push_back(segmentsOf(*shard));
        }
        const TrackIds live = idsOf(session.records->run("SELECT id FROM tracks"));
        const size_t common = commonKeyLimit(*session.records);
        std::vector<KeyCompaction> results(shards);
        std::vector<std::exception_ptr> failures(shards);
        // Each shard on its own server and connection, side by side.
        std::vector<std::thread> workers;
        for (size_t s = 0; s < shards; ++s)
            workers.emplace_back([&, s] {
                try {
                    KeyCompaction& result = results[s];
                    result.segments = segments[s].size();
                    for (const Segment& segment : segments[s]) result.postings += segment.postings;
                    result.kept = result.postings;
                    const std::string what = "shard " + std::to_string(s + 1);
                    if (segments[s].size() < 2) {
                        transactions[s]->commit();
                        return;
                    }
                    Log::line("catalog: %s: merging %zu key segments of %lld postings into one", what.c_str(),
                              segments[s].size(), static_cast<long long>(result.postings));
                    int64_t told = 0;
                    const Segment made = mergeSegments(
                        *session.shards[s], segments[s], live, common, tuning.postingsPerRow, tuning.mergePostings,
                        [&](int64_t done, int64_t total) {
                            if (progress) progress(s, done, total);
                            if (done - told >= total / 10 && done < total) {
                                told = done;
                                Log::line("catalog: %s: %lld of %lld key postings merged", what.c_str(),
                                          static_cast<long long>(done), static_cast<long long>(total));
                            }
                        });
                    transactions[s]->commit();
                    result.kept = made.postings;
                    Log::line("catalog: %s: one key segment of %lld postings (%lld of removed songs and common keys dropped)",
                              what.c_str(), static_cast<long long>(made.postings),
                              static_cast<long long>(result.postings - made.postings));
                    vacuumKeys(*session.shards[s]);
                    rebuildKeyIndex(*session.shards[s], what);
                } catch (...) {
                    failures[s] = std::current_exception();
                }
            });
        for (auto& worker : workers) worker.join();
        transactions.clear();  // what did not commit rolls back
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
        return results;
    });
}

// The digest is unique in the table, so there is at most one row. addRecord() leans on the same
// constraint to recognise a song it already has.
std::optional<TrackInfo> PostgresCatalog::findByDigest(const std::string& digest) {
    return withSession(Access::Read, [&](Session& session) -> std::optional<TrackInfo> {
        const PgResult row = session.records->run(
            std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE digest = $1", {digest});
        if (!row.rows()) return std::nullopt;
        return readTrack(row, 0);
    });
}

std::optional<TrackInfo> PostgresCatalog::track(int64_t id) {
    return withSession(Access::Read, [&](Session& session) -> std::optional<TrackInfo> {
        const PgResult row =
            session.records->run(std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE id = $1", {id});
        if (!row.rows()) return std::nullopt;
        return readTrack(row, 0);
    });
}

bool PostgresCatalog::removeTrack(int64_t id) {
    // The song's postings stay in the key index until a merge drops them; candidates are
    // checked against the records, so a removed song is never proposed. Its code counts
    // are taken off at once: a merge cannot tell them from the records any more.
    return withSession(Access::Write, [&](Session& session) {
        PgConnection& db = *session.records;
        PgTransaction transaction(db);
        // FOR UPDATE holds the song's row until the commit. A second remover waits, then finds no
        // row and returns false, so the totals go down once for each song.
        const PgResult song = db.run("SELECT length_units, entry_count FROM tracks WHERE id = $1 FOR UPDATE", {id});
        if (!song.rows()) return false;
        // Read before the DELETE below, which takes the parts along by its cascade; afterwards
        // nothing would tell which codes the song had.
        const PgResult parts = db.run("SELECT data FROM parts WHERE track_id = $1", {id}, Binary::Binary);
        std::vector<std::map<uint32_t, uint32_t>> counts(session.shards.size());
        std::vector<IndexEntry> entries;
        std::vector<OnsetMark> onsets;
        for (int r = 0; r < parts.rows(); ++r) TrackParts::read(parts.bytes(r, 0), entries, onsets);
        for (const IndexEntry& entry : entries) {
            const uint32_t code = entry.code & KeyRows::kCodeMask;
            ++counts[KeyRows::shardOf(code, counts.size(), KeyRows::kCodeBits)][code];
        }
        db.run("DELETE FROM tracks WHERE id = $1", {id});
        // Takes off the same two numbers that addRecord() added, read from the song's row and not
        // worked out again, so the totals come back to what they were.
        db.run("UPDATE catalog_state SET changes = changes + 1, tracks = tracks - 1, units = units - $1,"
               " postings = postings - $2",
               {static_cast<double>(song.integer(0, 0)), song.integer(0, 1)});
        transaction.commit();
        // After the commit, and in a transaction per shard: the records and shards may be
        // different servers, which share none. Once the record is gone the song can no longer be
        // proposed, whatever happens here.
        for (size_t s = 0; s < session.shards.size(); ++s) {
            try {
                takeOffCounts(*session.shards[s], id, counts[s]);
            } catch (const PgError& error) {
                // The song is gone either way; its counts only weigh codes a little too common.
                Log::line("catalog: the code counts of removed song %lld stay on shard %zu: %s",
                          static_cast<long long>(id), s + 1, error.what());
            }
        }
        return true;
    });
}

std::vector<TrackInfo> PostgresCatalog::listTracks() {
    return withSession(Access::Read, [&](Session& session) {
        const PgResult rows = session.records->run(std::string("SELECT ") + kTrackColumns + " FROM tracks ORDER BY id");
        std::vector<TrackInfo> tracks;
        for (int r = 0; r < rows.rows(); ++r) tracks.push_back(readTrack(rows, r));
        return tracks;
    });
}

std::vector<int64_t> PostgresCatalog::trackIds() {
    return withSession(Access::Read,
                       [&](Session& session) { return idsOf(session.records->run("SELECT id FROM tracks")).ids; });
}

CatalogStats PostgresCatalog::stats() {
    return withSession(Access::Read, [&](Session& session) {
        // Added up from the songs themselves, not taken from catalog_state. COALESCE turns the
        // null that sum gives over no rows into 0, so an empty catalog reads as zeros.
        CatalogStats stats;
        const PgResult row = session.records->run(
            "SELECT count(*), COALESCE(sum(duration), 0), COALESCE(sum(entry_count), 0),"
            " COALESCE(sum(onset_count), 0), pg_database_size(current_database()) FROM tracks");
        stats.tracks = row.integer(0, 0);
        stats.totalSeconds = row.real(0, 1);
        stats.indexEntries = row.integer(0, 2);
        stats.onsets = row.integer(0, 3);
        stats.fileBytes = row.integer(0, 4);
        // Without shard URLs the key tables lie in the record database, whose size is in the sum
        // already; adding it again would double it.
        if (!shardUrls.empty())
            for (auto& shard : session.shards)
                stats.fileBytes += shard->run("SELECT pg_database_size(current_database())").integer(0, 0);
        return stats;
    });
}

// Visits the songs with ids above afterId in ascending order. A batch of 64 is read whole and
// visited outside withSession(), so a lost connection never makes a song visited twice, and
// `visit` can take as long as it likes without holding a session.
void PostgresCatalog::forEachTrackAfter(int64_t afterId,
                                        const std::function<void(const TrackInfo&, TrackIndex&&)>& visit) {
    for (;;) {
        std::vector<std::pair<TrackInfo, TrackIndex>> batch =
            withSession(Access::Read, [&](Session& session) {
                std::vector<std::pair<TrackInfo, TrackIndex>> songs;
                const PgResult rows = session.records->run(
                    std::string("SELECT ") + kTrackColumns + ", window_spacing FROM tracks WHERE id > $1"
                    " ORDER BY id LIMIT 64",
                    {afterId});
                std::vector<int64_t> ids;
                for (int r = 0; r < rows.rows(); ++r) {
                    TrackIndex index;
                    index.windowSpacingSeconds = rows.real(r, 6);
                    songs.emplace_back(readTrack(rows, r), std::move(index));
                    ids.push_back(songs.back().first.id);
                }
                if (ids.empty()) return songs;
                const PgResult parts = session.records->run(
                    "SELECT track_id, data FROM parts WHERE track_id = ANY($1::bigint[]) ORDER BY track_id, part",
                    {arrayText(ids)}, Binary::Binary);
                // Songs and parts are both ordered by id, so one forward pass matches them. A song
                // without parts is stepped over and keeps an empty index. The search cannot run
                // off the end, as parts were asked for these ids only.
                size_t song = 0;
                for (int r = 0; r < parts.rows(); ++r) {
                    while (songs[song].first.id != parts.integer(r, 0)) ++song;
                    TrackIndex& index = songs[song].second;
                    TrackParts::read(parts.bytes(r, 1), index.entries, index.onsets);
                }
                return songs;
            });
        if (batch.empty()) return;
        for (auto& [info, index] : batch) {
            // Moves the start of the next batch forward. The loop ends with the first batch that
            // comes back empty, so songs added meanwhile with higher ids are visited too.
            afterId = info.id;
            visit(info, std::move(index));
        }
    }
}

std::vector<CatalogProblem> PostgresCatalog::check() {
    return withSession(Access::Read, [&](Session& session) {
        std::vector<CatalogProblem> problems;
        const PgResult songs = session.records->run("SELECT id, entry_count, onset_count FROM tracks ORDER BY id");
        for (int first = 0; first < songs.rows(); first += 64) {
            std::vector<int64_t> ids;
            // Every song of the batch starts at zero, so one whose parts are all gone is still
            // compared with its stored numbers and reported.
            std::map<int64_t, std::pair<int64_t, int64_t>> read;  // entries and onsets found
            for (int r = first; r < std::min(songs.rows(), first + 64); ++r) {
                ids.push_back(songs.integer(r, 0));
                read[ids.back()] = {0, 0};
            }
            const PgResult parts = session.records->run(
                "SELECT track_id, data FROM parts WHERE track_id = ANY($1::bigint[])", {arrayText(ids)}, Binary::Binary);
            std::set<int64_t> damaged;
            for (int r = 0; r < parts.rows(); ++r) {
                const int64_t id = parts.integer(r, 0);
                try {
                    std::vector<IndexEntry> entries;
                    std::vector<OnsetMark> onsets;
                    TrackParts::read(parts.bytes(r, 1), entries, onsets);
                    read[id].first += static_cast<int64_t>(entries.size());
                    read[id].second += static_cast<int64_t>(onsets.size());
                } catch (const DamagedTrackData& damage) {
                    // One message per song, however many of its parts are damaged. Such songs are
                    // left out of the comparison below, where their numbers would differ for the
                    // reason already given.
                    if (damaged.insert(id).second)
                        problems.push_back({id, "track " + std::to_string(id) + ": " + damage.what()});
                }
            }
            for (int r = first; r < std::min(songs.rows(), first + 64); ++r) {
                const int64_t id = songs.integer(r, 0);
                if (!damaged.count(id) && (read[id].first != songs.integer(r, 1) || read[id].second != songs.integer(r, 2)))
                    problems.push_back({id, "track " + std::to_string(id) + ": its parts hold another number of entries or onsets than stored beside them"});
            }
        }
        const TrackIds all = idsOf(songs);
        for (size_t s = 0; s < session.shards.size(); ++s) {
            const TrackIds indexed = idsOf(session.shards[s]->run("SELECT track_id FROM indexed"));
            size_t missing = 0;
            // Adds 1 for each song without a row in this shard's `indexed`. The problem carries id
            // 0 because it concerns the shard and not a single song; ids from the sequence start
            // at 1.
            for (int64_t id : all.ids) missing += !indexed.contains(id);
            if (missing)
                problems.push_back({0, "shard " + std::to_string(s + 1) + " has no keys yet for " + std::to_string(missing) +
                                           " of the songs; the next kestrel ingest or catalog migrate writes them"});
        }
        return problems;
    });
}

// Rises by one with each song added or removed, in the same transaction. Writing or merging keys
// leaves it as it is, so it tells about the songs on record and not about the index.
int64_t PostgresCatalog::changeCounter() {
    return withSession(Access::Read, [&](Session& session) {
        return session.records->run("SELECT changes FROM catalog_state").integer(0, 0);
    });
}

CatalogTotals PostgresCatalog::totals() const {
    return withSession(Access::Read, [&](Session& session) { return totalsOf(session.records->runPrepared(kTotalsSql)); });
}

std::vector<uint32_t> PostgresCatalog::codeCounts(const std::vector<uint32_t>& codes) const {
    return withSession(Access::Read, [&](Session& session) { return countsOf(session.shards, codes); });
}

// The same counts as codeCounts(), with the totals fetched beside them, so a query waits for one
// round trip and not two. The answers come from separate connections and so from separate views of
// the data.
std::pair<CatalogTotals, std::vector<uint32_t>> PostgresCatalog::totalsAndCounts(const std::vector<uint32_t>& codes) const {
    return withSession(Access::Read, [&](Session& session) {
        CodeAsk ask(codes, session.shards.size());
        std::vector<std::vector<PgParam>> params;
        for (std::string& text : ask.perShard) params.push_back({std::move(text)});
        PgResult totals;
        for (const PgResult& rows : askAll(session.shards, "SELECT bucket, data FROM code_counts WHERE bucket = " +
                                                               bucketsOf("count_shift", 1),
                                           params, session.records.get(), kTotalsSql, &totals))
            for (int r = 0; r < rows.rows(); ++r) ask.add(static_cast<int32_t>(rows.integer(r, 0)), rows.bytes(r, 1));
        return std::pair(totalsOf(totals), ask.countsOf(codes));
    });
}

// What start() reads for the candidate stage: the query's keys and their postings.
struct PostgresCatalog::ReadAhead {
    PairKeys::Lookup lookup;
    PairKeys::Gathered gathered;
    // `gathered` is built from the member, not from the parameter, which has been moved from by
    // then. Members are initialised in the order they are declared, so `lookup` must stay above
    // `gathered`.
    explicit ReadAhead(PairKeys::Lookup keys) : lookup(std::move(keys)), gathered(lookup) {}
};

MatchSource::QueryStart PostgresCatalog::start(const QueryAnalysis& query, const std::vector<uint32_t>& codes) const {
    // Pairs only (no plain codes within a budget), so the keys need no counts: the same
    // lookup as candidates() makes once the weights are known.
    const std::vector<IndexEntry>& entries = query.entries();
    const PairKeys::Lookup lookup =
        PairKeys::lookup(entries, std::vector<float>(entries.size(), 0.0f), std::vector<uint32_t>(entries.size(), 0), 0);
    // What the query gathers is created inside the work, so a retry after a lost connection starts
    // with nothing and no posting is added twice.
    return withSession(Access::Read, [&](Session& session) {
        // One round trip: the totals from the record database, and from every shard the
        // keys' rows and how often its code counts changed, in one statement (one view).
        auto ahead = std::make_shared<ReadAhead>(lookup);
        std::vector<std::vector<PgParam>> params;
        for (std::string& keys : splitByShard(lookup.pairs, session.shards.size(), KeyRows::kKeyBits))
            params.push_back({std::move(keys)});
        // The first column tells the two kinds of row apart: 1 for a bucket of postings, 2 for the
        // shard's number of count changes. UNION ALL needs matching columns, hence the cast to
        // bigint and the null in place of data.
        static const std::string sql = "SELECT 1, bucket::bigint, data FROM packed_rows WHERE bucket = " +
                                       bucketsOf("shift", 1) + " UNION ALL " + kCountChangesSql;
        PgResult totals;
        std::vector<int64_t> changes(session.shards.size(), 0);
        const std::vector<PgResult> results = askAll(session.shards, sql, params, session.records.get(), kTotalsSql, &totals);
        for (size_t s = 0; s < results.size(); ++s)
            for (int r = 0; r < results[s].rows(); ++r) {
                if (results[s].integer(r, 0) == 2) {
                    changes[s] = results[s].integer(r, 1);
                    continue;
                }
                KeyRows::decode(static_cast<int32_t>(results[s].integer(r, 1)), results[s].bytes(r, 2),
                                [&](uint32_t key, int64_t track, uint32_t time) { ahead->gathered.add(key, track, time); });
            }
        return QueryStart{totalsOf(totals), cachedCounts(session, codes, changes), std::move(ahead)};
    });
}

// Keeps every code's count in memory, in one table for all shards, and reads a shard again only
// when its change number differs from the one last seen. `changes` has one number per shard, in
// shard order.
std::vector<uint32_t> PostgresCatalog::cachedCounts(Session& session, const std::vector<uint32_t>& codes,
                                                    const std::vector<int64_t>& changes) const {
    // Reads the shared table, so it must be called with the lock held, shared or exclusive.
    auto answer = [&] {
        std::vector<uint32_t> counts;
        counts.reserve(codes.size());
        for (uint32_t code : codes) counts.push_back(countCache.counts[code & KeyRows::kCodeMask]);
        return counts;
    };
    {
        // The usual case: nothing has changed, and any number of queries copy their counts at the
        // same time.
        std::shared_lock reading(countCache.lock);
        if (countCache.seen == changes) return answer();
    }
    std::unique_lock writing(countCache.lock);
    // The table is indexed by the code itself, one place for each possible code. -1 is no number a
    // shard reports, as those start at 0, so the first query loads all shards.
    if (countCache.counts.empty()) {
        countCache.counts.assign(size_t{1} << KeyRows::kCodeBits, 0);
        countCache.seen.assign(changes.size(), -1);
    }
    for (size_t s = 0; s < changes.size(); ++s) {
        // Compared again for each shard under the exclusive lock: while this query waited for it,
        // another may have brought the table up to date.
        if (countCache.seen[s] == changes[s]) continue;
        // A shard's counts whole, with the number of changes they are as of.
        static const std::string sql = "SELECT 0, bucket::bigint, data FROM code_counts UNION ALL " + kCountChangesSql;
        // Read before the old counts are cleared, so a failed statement leaves the table and
        // `seen` as they were. Counts and number come from one statement and so belong together;
        // the number may already be higher than the one in `changes`.
        const PgResult rows = session.shards[s]->runPrepared(sql, {}, Binary::Binary);
        const size_t shards = changes.size();
        // Clears the codes of this shard's range only, since the table holds the other shards'
        // counts as well. Clearing is needed because the rows below add up over segments, and a
        // code that lost its last posting has no row.
        for (uint32_t code = 0; code <= KeyRows::kCodeMask; ++code)
            if (KeyRows::shardOf(code, shards, KeyRows::kCodeBits) == s) countCache.counts[code] = 0;
        for (int r = 0; r < rows.rows(); ++r) {
            if (rows.integer(r, 0) == 2) {
                countCache.seen[s] = rows.integer(r, 1);
                continue;
            }
            for (const auto& [code, count] : KeyRows::decodeCounts(static_cast<int32_t>(rows.integer(r, 1)), rows.bytes(r, 2)))
                countCache.counts[code] += count;
        }
    }
    // Counts newer than this query's view are as good: another writer's song, a little early.
    return answer();
}

std::vector<Candidate> PostgresCatalog::candidatesFrom(const QueryStart& begun, const QueryAnalysis& query,
                                                       const std::vector<float>& weights, size_t limit,
                                                       size_t postingBudget) const {
    // The pointer carries no type of its own, so a QueryStart with a read-ahead must come from
    // this class's start(). Without one the postings are read now, with the counts it brought.
    const auto* ahead = static_cast<const ReadAhead*>(begun.readAhead.get());
    if (!ahead) return candidates(query, weights, begun.counts, limit, postingBudget);
    if (ahead->lookup.keys.empty()) return {};
    return withSession(Access::Read, [&](Session& session) {
        // Hands propose() a copy of the gathered postings: it consumes what it gets, and the
        // original must still be whole for a retry or another call.
        return propose(session, ahead->lookup, ahead->gathered, begun.totals.postings, limit);
    });
}

std::vector<Candidate> PostgresCatalog::candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                                   const std::vector<uint32_t>& counts, size_t limit,
                                                   size_t postingBudget) const {
    return candidates(query.entries(), weights, counts, limit, postingBudget);
}

std::vector<Candidate> PostgresCatalog::candidates(const std::vector<IndexEntry>& entries,
                                                   const std::vector<float>& weights, size_t limit,
                                                   size_t postingBudget) const {
    // Codes that occur several times are passed on as they are; codeCounts() asks for each once
    // and returns counts parallel to the entries, as the next overload expects.
    std::vector<uint32_t> codes;
    for (const IndexEntry& entry : entries) codes.push_back(entry.code);
    return candidates(entries, weights, codeCounts(codes), limit, postingBudget);
}

std::vector<Candidate> PostgresCatalog::candidates(const std::vector<IndexEntry>& entries,
                                                   const std::vector<float>& weights,
                                                   const std::vector<uint32_t>& counts, size_t limit,
                                                   size_t) const {
    // Pairs only: the shards keep no rows of plain codes.
    const PairKeys::Lookup lookup = PairKeys::lookup(entries, weights, counts, 0);
    if (lookup.keys.empty()) return {};
    return withSession(Access::Read, [&](Session& session) {
        std::vector<std::vector<PgParam>> params;
        for (std::string& text : splitByShard(lookup.pairs, session.shards.size(), KeyRows::kKeyBits))
            params.push_back({std::move(text)});
        PairKeys::Gathered postings(lookup);
        PgResult state;
        for (const PgResult& rows : askAll(session.shards, "SELECT bucket, data FROM packed_rows WHERE bucket = " +
                                                               bucketsOf("shift", 1),
                                           params, session.records.get(), "SELECT postings FROM catalog_state", &state))
            for (int r = 0; r < rows.rows(); ++r)
                KeyRows::decode(static_cast<int32_t>(rows.integer(r, 0)), rows.bytes(r, 1),
                                [&](uint32_t key, int64_t track, uint32_t time) { postings.add(key, track, time); });
        return propose(session, lookup, postings, static_cast<size_t>(state.integer(0, 0)), limit);
    });
}

std::vector<Candidate> PostgresCatalog::propose(Session& session, const PairKeys::Lookup& lookup,
                                                const PairKeys::Gathered& postings, size_t catalogPostings,
                                                size_t limit) const {
    // Removed songs linger in the key index until a merge: only songs on record count.
    std::vector<Candidate> proposed =
        PairKeys::candidates(lookup, postings, limit + limit / 2 + 8, tuning.tolerance, tuning.shortlist,
                             PairKeys::commonLimit(catalogPostings), tuning.runnerUpShare);
    std::vector<int64_t> ids;
    for (const Candidate& candidate : proposed) ids.push_back(candidate.trackId);
    const TrackIds onRecord =
        idsOf(session.records->runPrepared("SELECT id FROM tracks WHERE id = ANY($1::bigint[])", {arrayText(ids)}));
    std::erase_if(proposed, [&](const Candidate& candidate) { return !onRecord.contains(candidate.trackId); });
    // The best `limit` songs, and the next offsets that follow for those songs.
    std::vector<int64_t> songs;
    std::vector<Candidate> kept;
    for (const Candidate& candidate : proposed) {
        const bool known = std::find(songs.begin(), songs.end(), candidate.trackId) != songs.end();
        if (!known && songs.size() >= limit) continue;
        if (!known) songs.push_back(candidate.trackId);
        kept.push_back(candidate);
    }
    return kept;
}

// Reads for each request the song's record and its data between `from` and `to`. The result is
// parallel to the requests, and one whose song does not exist stays there with `found` false. With
// `codes` only entries of those codes are wanted; null means all.
std::vector<TrackExcerpt> PostgresCatalog::readExcerpts(const std::vector<ExcerptRequest>& requests,
                                                        const std::vector<uint32_t>* codes) const {
    std::vector<TrackExcerpt> result(requests.size());
    std::vector<int64_t> ids, firsts, lasts;
    for (size_t r = 0; r < requests.size(); ++r) {
        result[r].from = requests[r].from;
        result[r].to = requests[r].to;
        ids.push_back(requests[r].trackId);
        // Turns times into part numbers. `to` is exclusive: with parts of 256 units, 300 to 600
        // needs parts 1 and 2, and 300 to 512 only part 1, as 511 / 256 is 1. An empty range still
        // names one part.
        firsts.push_back(requests[r].from / partUnits);
        lasts.push_back(requests[r].to > requests[r].from ? (requests[r].to - 1) / partUnits : firsts.back());
    }
    if (requests.empty()) return result;
    const std::optional<CodeSet> wanted = codes ? std::optional<CodeSet>(*codes) : std::nullopt;
    return withSession(Access::Read, [&](Session& session) {
        // Every candidate's parts around its offset in one round trip.
        const PgResult rows = session.records->runPrepared(
            "SELECT r.n, t.id, t.artist, t.title, t.duration, t.source_path, t.digest, t.length_units,"
            " t.window_spacing, p.data"
            " FROM unnest($1::bigint[], $2::integer[], $3::integer[]) WITH ORDINALITY AS r(id, p0, p1, n)"
            " JOIN tracks t ON t.id = r.id"
            " LEFT JOIN parts p ON p.track_id = t.id AND p.part BETWEEN r.p0 AND r.p1 ORDER BY r.n, p.part",
            {arrayText(ids), arrayText(firsts), arrayText(lasts)}, Binary::Binary);
        // Filled on a copy, so that a retry starts again from the prepared ranges and does not add
        // entries to a half-read result.
        std::vector<TrackExcerpt> excerpts = result;
        for (int row = 0; row < rows.rows(); ++row) {
            // The request's position, counted from 1 by WITH ORDINALITY. It leads each row to its
            // request even when several ask for the same song at different offsets, which the
            // song's id could not do.
            const int64_t n = rows.integer(row, 0);
            if (n < 1 || n > static_cast<int64_t>(excerpts.size())) continue;
            TrackExcerpt& excerpt = excerpts[static_cast<size_t>(n - 1)];
            // The song's columns repeat on the row of each of its parts; the first row is enough.
            if (!excerpt.found) {
                excerpt.found = true;
                excerpt.info.id = rows.integer(row, 1);
                excerpt.info.artist = rows.text(row, 2);
                excerpt.info.title = rows.text(row, 3);
                excerpt.info.durationSeconds = rows.real(row, 4);
                excerpt.info.sourcePath = rows.text(row, 5);
                excerpt.info.digest = rows.text(row, 6);
                excerpt.lengthUnits = static_cast<uint32_t>(rows.integer(row, 7));
                excerpt.windowSpacingSeconds = rows.real(row, 8);
            }
            // The left join gives a song without parts in the range one row with null data. It
            // counts as found, with its details and no entries.
            if (rows.isNull(row, 9)) continue;
            TrackParts::read(rows.bytes(row, 9), excerpt.from, excerpt.to, wanted ? &*wanted : nullptr, excerpt.entries,
                             excerpt.onsets);
        }
        // With a set of codes the entries are ordered by code and then time, so those of one code
        // stand together over all the parts. Without one they stay in the order the parts gave
        // them.
        if (codes)
            for (TrackExcerpt& excerpt : excerpts)
                std::sort(excerpt.entries.begin(), excerpt.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
                    return x.code != y.code ? x.code < y.code : x.time < y.time;
                });
        return excerpts;
    });
}

std::vector<TrackExcerpt> PostgresCatalog::excerpts(const std::vector<ExcerptRequest>& requests,
                                                    const std::vector<uint32_t>& codes) const {
    return readExcerpts(requests, &codes);
}

std::optional<TrackExcerpt> PostgresCatalog::excerpt(int64_t trackId, uint32_t from, uint32_t to) const {
    // One request gives one result, so front() always has an element; whether the song exists is
    // told by `found`.
    TrackExcerpt found = readExcerpts({{trackId, from, to}}, nullptr).front();
    if (!found.found) return std::nullopt;
    return found;
}

}  // namespace kestrel
