/*
 * Turns a song's path within the library into an asset URL and back, and refuses whatever would
 * not survive the round trip. LibraryAssetUrl::make takes the kind from the file's extension,
 * checks the path and then encodes it. parse runs the other way: it splits off the query, decodes
 * the path and puts the result through the same checks. Both rely on kindOfFile and staysInside,
 * so a change to either affects which URLs are made and which are accepted.
 */
#include "platform/LibraryAssetUrl.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/PercentEncoding.h"

namespace kestrel {
namespace {

const std::string prefix = std::string(LibraryAssetUrl::scheme) + "://item/";
// Every kind the decoder reads that music libraries hold.
constexpr std::array<const char*, 7> kinds = {"mp3", "m4a", "wav", "aif", "ogg", "opus", "flac"};

// Compares exactly, in lower case. kindOfFile lowers the extension first, but parse passes the
// URL's text as it stands, so "?ext=MP3" is refused.
bool isKnownKind(const std::string& kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Gives -1 for anything but a hex digit, which percentDecoded takes as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "%C3" into the byte 12 * 16 + 3 = 195. An escape cut short or with a wrong digit voids the
// whole text instead of passing through literally.
std::optional<std::string> percentDecoded(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return result;
}

// Relative, free of "." and ".." steps and of empty steps, and without NUL bytes.
bool staysInside(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.empty() || path.is_absolute() || text.find('\0') != std::string::npos) return false;
    for (const std::filesystem::path& step : path) {
        if (step.empty() || step == "." || step == "..") return false;
    }
    // Walking a path skips over repeated slashes, so "a//b" yields just "a" and "b"; the empty
    // step is only visible in the text.
    return text.back() != '/' && text.find("//") == std::string::npos;
}

}  // namespace

// Lowers the case and folds the two aliases: "Jóga.AIFF" gives "aif". A name without an extension
// gives an empty string.
std::string LibraryAssetUrl::kindOfFile(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    if (extension.empty()) return {};
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "aiff") extension = "aif";
    if (extension == "oga") extension = "ogg";
    return isKnownKind(extension) ? extension : std::string();
}

std::optional<std::string> LibraryAssetUrl::make(const std::filesystem::path& relativePath) {
    const std::string kind = kindOfFile(relativePath);
    if (kind.empty() || !staysInside(relativePath)) return std::nullopt;
    // Slashes stay readable as separators, while a "?" in a name becomes "%3F", so the first bare
    // "?" is where the query starts.
    return prefix + percentEncoded(relativePath.string(), [](unsigned char c) { return unreserved(c) || c == '/'; }) + "?ext=" + kind;
}

std::optional<LibraryAssetUrl> LibraryAssetUrl::parse(const std::string& url) {
    if (url.rfind(prefix, 0) != 0) return std::nullopt;
    const size_t query = url.find('?', prefix.size());
    if (query == std::string::npos || url.compare(query, 5, "?ext=") != 0) return std::nullopt;
    const std::string kind = url.substr(query + 5);
    if (!isKnownKind(kind)) return std::nullopt;
    // Decoded only after the split, so an encoded "?" stays part of the name. staysInside then
    // sees the decoded text, which is how "%2E%2E" is caught as "..".
    const std::optional<std::string> path = percentDecoded(url.substr(prefix.size(), query - prefix.size()));
    if (!path || !staysInside(*path)) return std::nullopt;
    // The kind in the URL must be the kind of the file it names.
    if (kindOfFile(*path) != kind) return std::nullopt;
    return LibraryAssetUrl{*path, kind};
}

}  // namespace kestrel
