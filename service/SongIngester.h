#pragma once
// One song file into the catalog: its digest first (a file seen before is not decoded
// again), then the whole file decoded, indexed and stored with its tags in one
// transaction. Many files may be prepared at once; storing is the caller's single step.
#include <filesystem>
#include <optional>
#include <string>

#include "service/Catalog.h"
#include "service/TrackIndexer.h"

namespace kestrel {

class SongIngester {
public:
    struct Prepared {
        enum class Outcome { Ready, Duplicate, Failed } outcome = Outcome::Failed;
        TrackInfo info;
        TrackIndex index;
        std::string error;  // why it failed, for the user
        int64_t existingId = 0;  // when a duplicate
    };

    // Given artist and title replace those of the file's tags.
    SongIngester(Catalog& catalog, std::optional<std::string> artist = {}, std::optional<std::string> title = {});

    // Decodes and indexes; safe to call from several threads at once.
    Prepared prepare(const std::filesystem::path& file) const;
    // Stores a prepared song in one transaction; returns its new id. A song stored since it
    // was prepared comes back as a duplicate (DuplicateTrack).
    int64_t store(const Prepared& song);

private:
    Catalog& catalog;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    TrackIndexer indexer;
};

}  // namespace kestrel
