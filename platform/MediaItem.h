#pragma once
// One song of the music library as the picker hands it over: what to show, and the
// asset URL through which the exporter reaches its audio.
#include <string>

namespace kestrel {

struct MediaItem {
    std::string title;   // the title tag, else the file name without its extension
    std::string artist;  // may be empty
    std::string albumTitle;
    std::string assetUrl;  // a LibraryAssetUrl
};

}  // namespace kestrel
