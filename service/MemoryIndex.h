#pragma once
// The in-process index of the embedded catalog: every song's postings in memory, kept
// up to date with the catalog. Each refresh makes a new immutable snapshot, so one query
// reads one consistent view while songs are added or removed by any process.
#include <atomic>
#include <memory>
#include <mutex>

#include "service/Catalog.h"
#include "service/MatchSource.h"

namespace kestrel {

class MemorySnapshot;

class MemoryIndex {
public:
    // Loads the catalog's songs; the catalog must outlive the index.
    explicit MemoryIndex(Catalog& catalog);
    ~MemoryIndex();
    MemoryIndex(const MemoryIndex&) = delete;
    MemoryIndex& operator=(const MemoryIndex&) = delete;

    std::shared_ptr<const MatchSource> snapshot() const;
    // Catches up with the catalog now.
    void refresh();
    // Catches up at most a few times a second; a failure is logged and the old view kept.
    void refreshIfDue();
    size_t trackCount() const;

private:
    void refreshLocked();

    Catalog& catalog;
    mutable std::mutex snapshotLock;
    std::shared_ptr<const MemorySnapshot> current;
    std::mutex refreshLock;
    std::atomic<int64_t> lastCheck{0};
};

}  // namespace kestrel
