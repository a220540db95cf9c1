/*
 * Copies by visiting each source song and adding it to the target, where the DuplicateTrack
 * exception marks a song already present.
 */
#include "service/CatalogMigration.h"

namespace kestrel {

MigrationResult CatalogMigration::run(const std::function<void(size_t done)>& progress) {
    MigrationResult result;
    // Starting after id 0 covers all positive ids.
    source.forEachTrackAfter(0, [&](const TrackInfo& info, TrackIndex&& index) {
        try {
            target.addTrack(info, index);
            ++result.copied;
        } catch (const DuplicateTrack&) {
            ++result.alreadyThere;
        }
        if (progress) progress(result.copied + result.alreadyThere);
    });
    return result;
}

}  // namespace kestrel
