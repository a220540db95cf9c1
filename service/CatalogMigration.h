#pragma once
// Moves every song of one catalog into another, record for record: the same facts, the
// same entries and onsets. A song already in the target (same digest) is left as it is,
// so a migration that was stopped goes on where it stopped when run again.
#include <cstddef>
#include <functional>

#include "service/Catalog.h"

namespace kestrel {

struct MigrationResult {
    size_t copied = 0;
    size_t alreadyThere = 0;
};

class CatalogMigration {
public:
    CatalogMigration(Catalog& from, Catalog& to) : source(from), target(to) {}
    // `progress` is called after each song with the songs done so far.
    MigrationResult run(const std::function<void(size_t done)>& progress = {});

private:
    Catalog& source;
    Catalog& target;
};

}  // namespace kestrel
