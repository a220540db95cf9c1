#pragma once
// Asset URLs of the music library: "kestrel-library://item/<path>?ext=<kind>", the path
// relative to the library folder and percent-encoded, the kind one of mp3, m4a, wav,
// aif, ogg, opus and flac. An item is named by its place in the library, never by an arbitrary file path,
// so a URL can reach nothing outside the library folder.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel {

class LibraryAssetUrl {
public:
    std::filesystem::path relativePath;
    std::string kind;

    static constexpr const char* scheme = "kestrel-library";

    // The kind of a file name by its extension (".aiff" counts as aif, ".oga" as ogg); empty when the
    // library holds no such kind of song.
    static std::string kindOfFile(const std::filesystem::path& file);

    // Nothing when the path is not relative, climbs out with "..", or has no kind.
    static std::optional<std::string> make(const std::filesystem::path& relativePath);

    // Nothing for another scheme, a malformed URL, an unknown kind, or a path that would
    // leave the library folder.
    static std::optional<LibraryAssetUrl> parse(const std::string& url);
};

}  // namespace kestrel
