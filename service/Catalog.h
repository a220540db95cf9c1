#pragma once
// The catalog of known songs: their facts and what the matcher needs of them. One
// interface, so that a server database can take the embedded one's place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel {

// One song of the catalog.
struct TrackInfo {
    int64_t id = 0;             // given by the catalog on insertion
    std::string artist;
    std::string title;
    double durationSeconds = 0;
    std::string sourcePath;     // where it was ingested from
    std::string digest;         // SHA-256 of the file's bytes, lower-case hex
};

// A (code, time) pair of the inverted index; time in code units (about 23 ms) from the
// start of the song.
struct IndexEntry {
    uint32_t code = 0;
    uint32_t time = 0;
    bool operator==(const IndexEntry&) const = default;
};

// An onset of one band, in code units from the start of the song, and who found it: the
// detector run over the whole song, and/or the restart windows firstWindow to
// firstWindow + windowCount - 1 (window w starts at w times the window spacing).
struct OnsetMark {
    uint32_t time = 0;
    uint8_t band = 0;
    bool inWholeSong = false;
    uint32_t firstWindow = 0;
    uint32_t windowCount = 0;
    bool operator==(const OnsetMark&) const = default;
};

// What the matcher reads of one song (made by TrackIndexer): the codes of the whole song
// and of its restart windows without repeats, and the onsets of those windows.
struct TrackIndex {
    std::vector<IndexEntry> entries;  // sorted by (time, code), unique
    std::vector<OnsetMark> onsets;    // sorted by (time, band), unique
    double windowSpacingSeconds = 1.0;  // window w starts at w times this
};

struct CatalogStats {
    int64_t tracks = 0;
    double totalSeconds = 0;
    int64_t indexEntries = 0;
    int64_t onsets = 0;
    int64_t fileBytes = 0;     // the database file(s) on disk
};

// What `check` finds wrong: a track whose stored data cannot be read (trackId > 0; the
// matcher skips it), or the database file itself (trackId 0).
struct CatalogProblem {
    int64_t trackId = 0;
    std::string what;
};

class Catalog {
public:
    virtual ~Catalog() = default;

    // Adds a song and its index in one transaction; returns the new id. Throws
    // DuplicateTrack when a song of the same digest is already there.
    virtual int64_t addTrack(const TrackInfo& info, const TrackIndex& index) = 0;
    virtual std::optional<TrackInfo> findByDigest(const std::string& digest) = 0;
    virtual std::optional<TrackInfo> track(int64_t id) = 0;
    // False when there is no such song.
    virtual bool removeTrack(int64_t id) = 0;
    // Every song, by id.
    virtual std::vector<TrackInfo> listTracks() = 0;
    virtual std::vector<int64_t> trackIds() = 0;
    virtual CatalogStats stats() = 0;

    // Songs with an id above `afterId`, in id order, with their index. A song whose
    // index is damaged is skipped with a log line that names it.
    virtual void forEachTrackAfter(int64_t afterId,
                                   const std::function<void(const TrackInfo&, TrackIndex&&)>& visit) = 0;
    // Changes whenever anyone (this process or another) commits a change; cheap to ask.
    virtual int64_t changeCounter() = 0;
    // Reads every song's data and checks the storage as a whole; empty when all is
    // sound (as for a catalog that has no storage of its own to damage).
    virtual std::vector<CatalogProblem> check() { return {}; }
};

struct DuplicateTrack : std::runtime_error {
    explicit DuplicateTrack(int64_t id)
        : std::runtime_error("already in the catalog as track " + std::to_string(id)), existingId(id) {}
    int64_t existingId;
};

// $XDG_DATA_HOME/kestrel/catalog.sqlite
std::filesystem::path defaultCatalogPath();
// Opens (creating when missing) the catalog at `path`; throws std::runtime_error with a
// clear message when it cannot. Safe when several processes make the same one at once.
std::unique_ptr<Catalog> openCatalog(const std::filesystem::path& path);
// Opens an existing catalog only to read it, also in a folder this user cannot write.
std::unique_ptr<Catalog> openCatalogToRead(const std::filesystem::path& path);
// A postgresql:// URL opens the catalog on PostgreSQL servers (its shards from the
// settings file), anything else the SQLite file there; empty: the default file.
// `toRead`: only to read it (a SQLite file also in a folder this user cannot write).
std::unique_ptr<Catalog> openCatalogAt(const std::string& location, bool toRead = false);
// The location as it may be shown: any password of a URL masked.
std::string catalogName(const std::string& location);

}  // namespace kestrel
