/*
 * Works out the per-user folders from the environment, with fallbacks under the home folder. The
 * data folders are created and closed to other users on each call, while the configuration and
 * music paths are only computed. Errors in making or restricting a folder are dropped here, so a
 * caller learns of them when it uses the path.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrel {
namespace {

std::filesystem::path home() {
    // An empty HOME counts as unset; then the password database is asked, and the root folder is
    // the last resort.
    if (const char* value = std::getenv("HOME"); value && *value) return value;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg(const char* variable, const char* fallbackUnderHome) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    return home() / fallbackUnderHome;
}

std::filesystem::path made(std::filesystem::path path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    return path;
}

// The user-dirs.dirs file names the music folder as XDG_MUSIC_DIR="$HOME/Music".
std::filesystem::path musicFromUserDirs() {
    const std::filesystem::path file = xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs";
    FILE* stream = std::fopen(file.c_str(), "r");
    if (!stream) return {};
    std::filesystem::path result;
    char line[4096];
    while (std::fgets(line, sizeof line, stream)) {
        std::string text(line);
        const std::string key = "XDG_MUSIC_DIR=\"";
        if (text.rfind(key, 0) != 0) continue;
        const size_t end = text.find('"', key.size());
        if (end == std::string::npos) continue;
        std::string value = text.substr(key.size(), end - key.size());
        // With HOME=/home/u, "$HOME/Music" becomes "/home/u" plus "/Music", since substr(5) drops
        // the five characters of $HOME.
        if (value.rfind("$HOME", 0) == 0) value = home().string() + value.substr(5);
        // A relative value is skipped, and a later valid line replaces an earlier one.
        if (!value.empty() && value[0] == '/') result = value;
    }
    std::fclose(stream);
    return result;
}

// Our own data folders hold recordings of the room and copies of songs: the user's alone,
// also when an older version made them open to all.
std::filesystem::path madePrivate(std::filesystem::path path) {
    // Only this last folder is restricted; parents created on the way keep their default mode.
    made(path);
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    return path;
}

}  // namespace

std::filesystem::path Folders::dataHome() { return madePrivate(xdg("XDG_DATA_HOME", ".local/share") / "kestrel"); }

// Going through dataHome() makes the parent private too, not just Documents.
std::filesystem::path Folders::documents() { return madePrivate(dataHome() / "Documents"); }

std::filesystem::path Folders::configHome() { return xdg("XDG_CONFIG_HOME", ".config") / "kestrel"; }

std::filesystem::path Folders::music() {
    if (const char* value = std::getenv("XDG_MUSIC_DIR"); value && value[0] == '/') return value;
    std::filesystem::path fromFile = musicFromUserDirs();
    return fromFile.empty() ? home() / "Music" : fromFile;
}

bool Folders::writable(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace kestrel
