/*
 * Walks the folder tree, passes each file through a chain of filters and turns the survivors into
 * MediaItems, which are sorted at the end. The tests on name, file type and URL come before the
 * tags are read, so other files are never handed to the tag reader. Nothing is cached: each call
 * of songs() scans the disk again.
 */
#include "platform/MusicLibrary.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <tuple>

#include "platform/AudioTags.h"
#include "platform/LibraryAssetUrl.h"

namespace kestrel {
namespace {

bool hidden(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

std::string folded(const std::string& text) {
    std::string result = text;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

MusicLibrary::MusicLibrary(std::filesystem::path root) : rootFolder(std::move(root)) {}

std::vector<MediaItem> MusicLibrary::songs() const {
    std::vector<MediaItem> items;
    std::error_code error;
    auto options = std::filesystem::directory_options::skip_permission_denied;
    std::filesystem::recursive_directory_iterator walk(rootFolder, options, error);
    for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const std::filesystem::path& path = walk->path();
        if (hidden(path)) {
            // The files in a hidden folder need not have hidden names themselves, so skipping the
            // folder's own entry is not enough: the walk must be kept from entering it.
            if (walk->is_directory(error)) walk.disable_recursion_pending();
            continue;
        }
        // An error from this check drops just the one entry: walk.increment() resets the error
        // code before the loop looks at it again.
        if (!walk->is_regular_file(error) || LibraryAssetUrl::kindOfFile(path).empty()) continue;
        const std::optional<std::string> url = LibraryAssetUrl::make(path.lexically_relative(rootFolder));
        if (!url) continue;
        const std::optional<AudioTags> tags = AudioTags::read(path);
        if (!tags || !tags->hasAudio) continue;
        MediaItem item;
        item.title = tags->title.empty() ? path.stem().string() : tags->title;
        item.artist = tags->artist;
        item.albumTitle = tags->album;
        item.assetUrl = *url;
        items.push_back(std::move(item));
    }
    // Case is folded so that "apple" sorts before "Cymbal". The URL comes last to settle ties,
    // since the order in which a directory is walked is unspecified.
    std::sort(items.begin(), items.end(), [](const MediaItem& a, const MediaItem& b) {
        return std::make_tuple(folded(a.title), folded(a.artist), a.assetUrl) <
               std::make_tuple(folded(b.title), folded(b.artist), b.assetUrl);
    });
    return items;
}

}  // namespace kestrel
