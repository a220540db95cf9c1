#pragma once
// The embedded catalog: one SQLite file in WAL mode, so a running service reads while an
// ingest writes. Every statement binds its values; nothing is spliced into SQL text.
#include <mutex>

#include "service/Catalog.h"

struct sqlite3;

namespace kestrel {

class SqliteCatalog : public Catalog {
public:
    enum class Access { ReadWrite, Read };
    explicit SqliteCatalog(const std::filesystem::path& path, Access access = Access::ReadWrite);
    ~SqliteCatalog() override;
    SqliteCatalog(const SqliteCatalog&) = delete;
    SqliteCatalog& operator=(const SqliteCatalog&) = delete;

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
    std::vector<CatalogProblem> check() override;

private:
    void createSchema();
    void checkSchema();

    std::filesystem::path path;
    sqlite3* db = nullptr;
    std::mutex lock;  // one connection, used by one thread at a time
};

}  // namespace kestrel
