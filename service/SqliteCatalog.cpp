/*
 * Stores songs and their compressed indexes in a single SQLite file and reads them back with every
 * size and count checked. The constructor opens the file, then creates or checks the schema; after
 * that each public method takes `lock` before it touches the connection, and each write runs in a
 * Transaction that rolls back unless committed. Errors from SQLite become exceptions, while a song
 * whose data does not read back raises DamagedRow, which the reading loops catch so that the other
 * songs still come through. Statement objects live inside the locked scopes, so they are finalized
 * before another thread gets the connection.
 */
#include "service/SqliteCatalog.h"

#include <sqlite3.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/FileLock.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/PercentEncoding.h"
#include "service/TrackDataCoding.h"

namespace kestrel {
namespace {

// Kept as text in `meta` under 'schema'. Both ways of opening compare it for equality and nothing
// here converts a catalog, so raising it makes existing files refuse to open.
constexpr int kSchemaVersion = 1;

// A prepared statement that finalizes itself; values are only ever bound.
class Statement {
public:
    // When prepare fails it leaves `stmt` null, so a throw from here leaks nothing even though the
    // destructor does not run.
    Statement(sqlite3* db, const char* sql) : database(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("catalog: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameter indexes count from 1, while the column numbers of the getters below count from 0.
    // Returning the statement lets a call chain its binds and end in step().
    Statement& bind(int index, int64_t value) {
        check(sqlite3_bind_int64(stmt, index, value));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(stmt, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& value) {
        // The explicit length keeps text with a NUL inside whole. SQLITE_TRANSIENT makes SQLite
        // copy the bytes at once, so a temporary string may be bound and stepped later.
        check(sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bindBlob(int index, const std::string& value) {
        check(sqlite3_bind_blob(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool step() {
        // An INSERT or DELETE does its work in this call and returns false when done. A broken
        // constraint, or a lock still held after the busy timeout, ends in the exception.
        const int result = sqlite3_step(stmt);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("catalog: ") + sqlite3_errmsg(database));
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt, column); }
    double real(int column) const { return sqlite3_column_double(stmt, column); }
    std::string text(int column) const {
        // The value is fetched before its length because sqlite3_column_text may convert the
        // column, and sqlite3_column_bytes then counts the converted bytes. The copy is needed
        // since the pointer dies with the next step or the finalize; NULL reads as an empty
        // string.
        const unsigned char* value = sqlite3_column_text(stmt, column);
        return value ? std::string(reinterpret_cast<const char*>(value),
                                   static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                     : std::string();
    }
    std::string blob(int column) const {
        const void* value = sqlite3_column_blob(stmt, column);
        return value ? std::string(static_cast<const char*>(value),
                                   static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                     : std::string();
    }

private:
    void check(int result) {
        if (result != SQLITE_OK) throw std::runtime_error(std::string("catalog: ") + sqlite3_errmsg(database));
    }
    sqlite3* database;
    sqlite3_stmt* stmt = nullptr;
};

// For SQL without values; one call may hold several statements separated by semicolons, as the
// schema does.
void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite's allocator, so it is copied before sqlite3_free. Freeing
        // null does nothing.
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error("catalog: " + text);
    }
}

// Rolls back unless committed, so a failure in the middle of a track leaves nothing.
class Transaction {
public:
    // IMMEDIATE takes the write lock now rather than at the first write, so what a transaction
    // reads, such as whether a digest exists, cannot be changed by another process before it
    // writes.
    explicit Transaction(sqlite3* db) : database(db) { execute(db, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Calls sqlite3_exec directly and ignores the result, because a throw from a destructor
        // during unwinding would end the program.
        if (!done) sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        // `done` is set only after COMMIT succeeds; if it throws, the destructor still rolls back.
        execute(database, "COMMIT");
        done = true;
    }

private:
    sqlite3* database;
    bool done = false;
};

// One song's stored data that does not read back; the message says what is wrong.
using DamagedRow = DamagedTrackData;

// Columns are read by position, so this order must match kTrackColumns and the first six columns
// of kIndexRowsAfter.
TrackInfo readTrack(const Statement& row) {
    TrackInfo info;
    info.id = row.integer(0);
    info.artist = row.text(1);
    info.title = row.text(2);
    info.durationSeconds = row.real(3);
    info.sourcePath = row.text(4);
    info.digest = row.text(5);
    return info;
}

constexpr const char* kTrackColumns = "id, artist, title, duration, source_path, digest";
// kTrackColumns, then what readIndex reads from column 6 on.
constexpr const char* kIndexRowsAfter =
    "SELECT id, artist, title, duration, source_path, digest, entry_count, entries_size, entries,"
    " onset_count, onsets_size, onsets, window_spacing FROM tracks JOIN track_index ON track_id = id"
    " WHERE id > ?1 ORDER BY id LIMIT 64";

// A song's index from its row, every stored count and size checked against the data:
// an entry takes 4 to 8 bytes, an onset 4 to 16.
TrackIndex readIndex(const Statement& row) {
    // The sizes are those before compression and are checked before anything is inflated to them.
    // With 501 entries, for example, entries_size must lie between 2004 and 4008; a count of 0
    // allows only size 0.
    const int64_t entryCount = row.integer(6), entriesSize = row.integer(7);
    const int64_t onsetCount = row.integer(9), onsetsSize = row.integer(10);
    if (entryCount < 0 || entriesSize < 4 * entryCount || entriesSize > 8 * entryCount)
        throw DamagedRow("its index sizes do not agree with its entry count");
    if (onsetCount < 0 || onsetsSize < 4 * onsetCount || onsetsSize > 16 * onsetCount)
        throw DamagedRow("its onset sizes do not agree with its onset count");
    TrackIndex index;
    index.entries = decodeEntries(inflateBytes(row.blob(8), entriesSize));
    index.onsets = decodeOnsets(inflateBytes(row.blob(11), onsetsSize));
    // The size check leaves room for a wrong count: 2500 bytes fit 500 entries as well as 501.
    // Only the decoded data settles it.
    if (static_cast<int64_t>(index.entries.size()) != entryCount)
        throw DamagedRow("its index holds another number of entries than stored beside it");
    if (static_cast<int64_t>(index.onsets.size()) != onsetCount)
        throw DamagedRow("its onsets are another number than stored beside them");
    index.windowSpacingSeconds = row.real(12);
    return index;
}

std::string trackName(const TrackInfo& info) {
    return "track " + std::to_string(info.id) + " (" + info.artist + " - " + info.title + ")";
}

// A path as an SQLite URI file name: the characters a URI gives a meaning escaped.
std::string uriPath(const std::filesystem::path& path) {
    // Printable ASCII stays as it is except for %, ? and #, which would start an escape, the query
    // or the fragment. Spaces and non-ASCII bytes are escaped too, so "a b#1" becomes "a%20b%231".
    return percentEncoded(std::filesystem::absolute(path).string(),
                          [](unsigned char c) { return c >= 0x21 && c < 0x7f && c != '%' && c != '?' && c != '#'; });
}

// Why the catalog at `path` cannot be written, when the rights say so; else empty.
std::string whyNotWritable(const std::filesystem::path& path) {
    // A bare file name has no parent and means the current folder. The folder matters even when
    // the file itself is writable, because SQLite makes its WAL files beside it.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::error_code error;
    if (std::filesystem::exists(path, error) && !Folders::writable(path)) return "the file is read-only for this user";
    if (!Folders::writable(folder)) return "its folder " + folder.string() + " is read-only for this user";
    return {};
}

int schemaNumber(const std::string& text) {
    int value = 0;
    // from_chars stops at the first character that is no digit, so `end` must reach the end of the
    // text: "1x" is refused although it starts with a number, and empty text gives an error. The
    // message quotes at most 40 characters of the value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::runtime_error("its schema value \"" + text.substr(0, 40) +
                                 "\" is no number: the file is damaged or no kestrel catalog");
    }
    return value;
}

}  // namespace

// A failure at any step throws with the path in the message. The destructor does not run for an
// object whose constructor threw, so each error path after the open closes `db` itself.
SqliteCatalog::SqliteCatalog(const std::filesystem::path& catalogPath, Access access) : path(catalogPath) {
    const bool reading = access == Access::Read;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code error;
    if (reading && !std::filesystem::exists(path, error)) {
        throw std::runtime_error("there is no catalog at " + path.string() + " (kestrel ingest makes one)");
    }
    if (!reading) {
        // A folder that already exists is no error here.
        std::filesystem::create_directories(folder, error);
        if (error) throw std::runtime_error("cannot make the catalog's folder " + folder.string() + ": " + error.message());
    }
    // Processes that open a new catalog at once take turns setting it up (the switch to
    // WAL and the schema), which SQLite's own locks leave to chance.
    std::optional<FileLock> setup;
    // Held until the constructor ends, so it spans the journal switch and createSchema. A reader
    // sets nothing up and takes no lock.
    if (!reading) setup.emplace(path);
    // Read-only: in a folder this user cannot write, WAL's shared-memory file cannot be
    // made, and the file is read as it stands.
    const std::string name = reading ? "file:" + uriPath(path) + (Folders::writable(folder) ? "?mode=ro" : "?immutable=1")
                                     : path.string();
    // SQLITE_OPEN_URI belongs to the "file:" name of a reader; a writer passes the plain path.
    // SQLite's own connection mutex is left out because `lock` already admits one thread at a
    // time.
    const int flags = (reading ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX;
    // Builds the exception and leaves the throwing to the caller. The reason from the access
    // rights is added only when the catalog was to be written.
    auto failure = [&](const std::string& what) {
        std::string message = "cannot open the catalog " + path.string() + ": " + what;
        if (const std::string why = reading ? std::string() : whyNotWritable(path); !why.empty()) message += " (" + why + ")";
        return std::runtime_error(message);
    };
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and must be
        // closed. The text is copied first, as closing frees it.
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        db = nullptr;
        throw failure(message);
    }
    try {
        sqlite3_busy_timeout(db, 10000);
        if (!reading) {
            execute(db, "PRAGMA journal_mode=WAL");
            // In WAL mode NORMAL keeps every committed track through a crash of the process.
            execute(db, "PRAGMA synchronous=NORMAL");
        }
        // SQLite keeps this setting per connection, and it has no effect inside a transaction, so
        // it is set here before createSchema begins one. Without it, removing a track would leave
        // its track_index row behind.
        execute(db, "PRAGMA foreign_keys=ON");
        if (reading) checkSchema();
        else createSchema();
    } catch (const std::exception& problem) {
        // The statements of checkSchema or createSchema are already finalized by unwinding, which
        // sqlite3_close needs in order to succeed.
        sqlite3_close(db);
        db = nullptr;
        std::string what = problem.what();
        // Drops the 9-character prefix that Statement and execute add, since failure() writes its
        // own opening.
        if (what.rfind("catalog: ", 0) == 0) what.erase(0, 9);
        throw failure(what);
    }
}

SqliteCatalog::~SqliteCatalog() { sqlite3_close(db); }

// Runs at every open for writing: on an existing catalog the CREATE statements change nothing and
// only the version is compared. A mismatch throws before the commit, so the file keeps its old
// content.
void SqliteCatalog::createSchema() {
    Transaction transaction(db);
    // AUTOINCREMENT: an id is never given twice, so a reader that has loaded every track
    // up to some id only ever needs the ones above it.
    execute(db,
            "CREATE TABLE IF NOT EXISTS tracks ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " artist TEXT NOT NULL, title TEXT NOT NULL, duration REAL NOT NULL,"
            " source_path TEXT NOT NULL, digest TEXT NOT NULL UNIQUE,"
            " added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')));"
            "CREATE TABLE IF NOT EXISTS track_index ("
            " track_id INTEGER PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE,"
            " entry_count INTEGER NOT NULL, entries_size INTEGER NOT NULL, entries BLOB NOT NULL,"
            " onset_count INTEGER NOT NULL, onsets_size INTEGER NOT NULL, onsets BLOB NOT NULL,"
            " window_spacing REAL NOT NULL);"
            "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
    Statement version(db, "SELECT value FROM meta WHERE key = 'schema'");
    if (version.step()) {
        if (schemaNumber(version.text(0)) != kSchemaVersion)
            throw std::runtime_error("made by another version of kestrel (schema " + version.text(0) + ")");
    } else {
        Statement insert(db, "INSERT INTO meta (key, value) VALUES ('schema', ?1)");
        insert.bind(1, std::to_string(kSchemaVersion)).step();
    }
    transaction.commit();
}

void SqliteCatalog::checkSchema() {
    // Asks whether `meta` has a `value` column, so that some other SQLite file gets a plain
    // message instead of the "no such table" error that preparing the query would raise.
    if (sqlite3_table_column_metadata(db, nullptr, "meta", "value", nullptr, nullptr, nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        throw std::runtime_error("no kestrel catalog (it has no schema)");
    }
    Statement version(db, "SELECT value FROM meta WHERE key = 'schema'");
    if (!version.step()) throw std::runtime_error("no kestrel catalog (it has no schema)");
    if (schemaNumber(version.text(0)) != kSchemaVersion)
        throw std::runtime_error("made by another version of kestrel (schema " + version.text(0) + ")");
}

// Encoding and compressing come before the lock and the transaction, so neither other threads nor
// other processes wait for that work. Throws DuplicateTrack when the digest is already stored.
int64_t SqliteCatalog::addTrack(const TrackInfo& info, const TrackIndex& index) {
    const std::string entries = encodeEntries(index.entries);
    const std::string onsets = encodeOnsets(index.onsets);
    const std::string packedEntries = deflateBytes(entries);
    const std::string packedOnsets = deflateBytes(onsets);

    std::lock_guard guard(lock);
    Transaction transaction(db);
    {
        // The UNIQUE digest would refuse a second copy anyway, but only as a general error; this
        // lookup supplies the id of the song already there. The throw rolls the transaction back.
        Statement existing(db, "SELECT id FROM tracks WHERE digest = ?1");
        existing.bind(1, info.digest);
        if (existing.step()) throw DuplicateTrack(existing.integer(0));
    }
    Statement insert(db, "INSERT INTO tracks (artist, title, duration, source_path, digest) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, info.artist).bind(2, info.title).bind(3, info.durationSeconds).bind(4, info.sourcePath)
        .bind(5, info.digest).step();
    // SQLite remembers the last row id per connection, so it is right only because `lock` keeps
    // other inserts on this connection out.
    const int64_t id = sqlite3_last_insert_rowid(db);
    Statement insertIndex(db,
                          "INSERT INTO track_index (track_id, entry_count, entries_size, entries,"
                          " onset_count, onsets_size, onsets, window_spacing) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // Counts are elements and sizes are bytes before compression, as readIndex expects. The casts
    // are required: a size_t converts equally well to int64_t and to double, which would make bind
    // ambiguous.
    insertIndex.bind(1, id)
        .bind(2, static_cast<int64_t>(index.entries.size()))
        .bind(3, static_cast<int64_t>(entries.size()))
        .bindBlob(4, packedEntries)
        .bind(5, static_cast<int64_t>(index.onsets.size()))
        .bind(6, static_cast<int64_t>(onsets.size()))
        .bindBlob(7, packedOnsets)
        .bind(8, index.windowSpacingSeconds)
        .step();
    transaction.commit();
    return id;
}

std::optional<TrackInfo> SqliteCatalog::findByDigest(const std::string& digest) {
    std::lock_guard guard(lock);
    // The joined SQL is a temporary that lives to the end of this declaration, long enough because
    // the statement is prepared in its constructor. The digest is UNIQUE, so there is one row at
    // most.
    Statement select(db, (std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE digest = ?1").c_str());
    select.bind(1, digest);
    if (!select.step()) return std::nullopt;
    return readTrack(select);
}

std::optional<TrackInfo> SqliteCatalog::track(int64_t id) {
    std::lock_guard guard(lock);
    Statement select(db, (std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE id = ?1").c_str());
    select.bind(1, id);
    if (!select.step()) return std::nullopt;
    return readTrack(select);
}

// Deletes only the `tracks` row; ON DELETE CASCADE takes the index row with it in the same
// transaction. Returns false for an unknown id.
bool SqliteCatalog::removeTrack(int64_t id) {
    std::lock_guard guard(lock);
    Transaction transaction(db);
    Statement remove(db, "DELETE FROM tracks WHERE id = ?1");
    remove.bind(1, id).step();
    // Counts rows deleted directly, not those removed by the cascade, so for a primary key it is 0
    // or 1.
    const bool removed = sqlite3_changes(db) > 0;
    transaction.commit();
    return removed;
}

std::vector<TrackInfo> SqliteCatalog::listTracks() {
    std::lock_guard guard(lock);
    Statement select(db, (std::string("SELECT ") + kTrackColumns + " FROM tracks ORDER BY id").c_str());
    std::vector<TrackInfo> tracks;
    while (select.step()) tracks.push_back(readTrack(select));
    return tracks;
}

std::vector<int64_t> SqliteCatalog::trackIds() {
    std::lock_guard guard(lock);
    Statement select(db, "SELECT id FROM tracks ORDER BY id");
    std::vector<int64_t> ids;
    while (select.step()) ids.push_back(select.integer(0));
    return ids;
}

CatalogStats SqliteCatalog::stats() {
    std::lock_guard guard(lock);
    CatalogStats stats;
    // The join leaves out tracks that have no index row. SUM over no rows is NULL, which COALESCE
    // turns into 0 for an empty catalog.
    Statement select(db,
                     "SELECT COUNT(*), COALESCE(SUM(duration), 0), COALESCE(SUM(entry_count), 0),"
                     " COALESCE(SUM(onset_count), 0) FROM tracks JOIN track_index ON track_id = id");
    if (select.step()) {
        stats.tracks = select.integer(0);
        stats.totalSeconds = select.real(1);
        stats.indexEntries = select.integer(2);
        stats.onsets = select.integer(3);
    }
    std::error_code error;
    // Committed tracks may still sit in the WAL file alone, so its size counts too. A file that
    // cannot be measured sets `error` and adds nothing.
    for (const char* suffix : {"", "-wal"}) {
        const auto size = std::filesystem::file_size(path.string() + suffix, error);
        if (!error) stats.fileBytes += static_cast<int64_t>(size);
    }
    return stats;
}

// Visits songs in rising id order, up to 64 per query, and stops at the first query without rows:
// 130 songs take batches of 64, 64 and 2, then an empty one. A song stored meanwhile with a higher
// id is visited as well.
void SqliteCatalog::forEachTrackAfter(int64_t afterId,
                                      const std::function<void(const TrackInfo&, TrackIndex&&)>& visit) {
    // Read in batches so the visitor runs without the connection held for long.
    for (;;) {
        std::vector<std::pair<TrackInfo, TrackIndex>> batch;
        // Kept apart from batch.empty(), because 64 damaged songs in a row give an empty batch
        // that is not the end.
        bool any = false;
        {
            // This scope ends before the visits, so the visitor may call the catalog again; `lock`
            // is not recursive and would otherwise deadlock.
            std::lock_guard guard(lock);
            Statement select(db, kIndexRowsAfter);
            select.bind(1, afterId);
            while (select.step()) {
                any = true;
                TrackInfo info = readTrack(select);
                // Advanced before the index is read, so a damaged song is passed over and not
                // fetched again for ever.
                afterId = info.id;
                try {
                    // readIndex runs before the pair is built, and std::move alone moves nothing;
                    // if it throws, `info` is still whole for the log line below.
                    batch.emplace_back(std::move(info), readIndex(select));
                } catch (const DamagedRow& damage) {
                    // One damaged song must not cost the others.
                    Log::line("catalog %s: %s is damaged (%s) and skipped; `kestrel catalog remove %lld` clears it",
                              path.c_str(), trackName(info).c_str(), damage.what(), static_cast<long long>(info.id));
                }
            }
        }
        if (!any) return;
        for (auto& [info, index] : batch) visit(info, std::move(index));
    }
}

// Collects problems instead of stopping at the first. Three passes look at the file itself, at
// tracks without an index row, and at every stored index; id 0 marks a problem that belongs to no
// track.
std::vector<CatalogProblem> SqliteCatalog::check() {
    std::vector<CatalogProblem> problems;
    {
        std::lock_guard guard(lock);
        Statement integrity(db, "PRAGMA integrity_check");
        while (integrity.step()) {
            // A sound file gives the single row "ok"; otherwise each row describes one problem.
            if (integrity.text(0) != "ok") problems.push_back({0, "SQLite's integrity check: " + integrity.text(0)});
        }
        // These tracks need their own query, because the join in kIndexRowsAfter does not return
        // them.
        Statement orphans(db, ("SELECT " + std::string(kTrackColumns) +
                               " FROM tracks WHERE id NOT IN (SELECT track_id FROM track_index) ORDER BY id")
                                  .c_str());
        while (orphans.step()) {
            problems.push_back({orphans.integer(0), trackName(readTrack(orphans)) + " has no index data"});
        }
    }
    for (int64_t afterId = 0;;) {
        // Taken anew for each batch, so other threads get a turn between batches of 64.
        std::lock_guard guard(lock);
        Statement select(db, kIndexRowsAfter);
        select.bind(1, afterId);
        bool any = false;
        while (select.step()) {
            any = true;
            const TrackInfo info = readTrack(select);
            afterId = info.id;
            try {
                // Called only for its checks; the decoded index is dropped.
                readIndex(select);
            } catch (const DamagedRow& damage) {
                problems.push_back({info.id, trackName(info) + " is damaged: " + damage.what()});
            }
        }
        if (!any) break;
    }
    return problems;
}

int64_t SqliteCatalog::changeCounter() {
    std::lock_guard guard(lock);
    // data_version moves when another connection commits; total_changes for our own.
    Statement select(db, "PRAGMA data_version");
    // Both parts go into one number: version 2 with 5 changed rows gives 2 * 1000003 + 5 =
    // 2000011. SQLite defines data_version only for comparison on the same connection, so compare
    // values from one SqliteCatalog object for being different, not for order or against another
    // object's.
    const int64_t version = select.step() ? select.integer(0) : 0;
    return version * 1000003 + sqlite3_total_changes64(db);
}

}  // namespace kestrel
