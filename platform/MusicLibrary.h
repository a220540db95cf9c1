#pragma once
// The user's music library: the songs under the music folder (recursively), named by
// their tags, each with an asset URL for the exporter.
#include <filesystem>
#include <vector>

#include "platform/MediaItem.h"

namespace kestrel {

class MusicLibrary {
public:
    explicit MusicLibrary(std::filesystem::path root);

    const std::filesystem::path& root() const { return rootFolder; }

    // Every song file of a kind the exporter takes, sorted by title, then artist. Files
    // that FFmpeg cannot open or that hold no audio are no music and are left out, and so
    // are hidden files and folders. A missing or unreadable folder gives an empty list.
    std::vector<MediaItem> songs() const;

private:
    std::filesystem::path rootFolder;
};

}  // namespace kestrel
