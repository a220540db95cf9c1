#pragma once
// The keys the identification service accepts, kept in a key file of its data folder:
// one key a line (17 upper-case letters and digits), text from '#' on is a comment.
// The client's settings read the first key of this same file, so the local service
// works without configuration. The file is made on first start with one random key,
// readable by its owner only; keys are added with `kestrel serve --add-key` or by editing
// the file, and a running service picks the change up within a second.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class ApiKeys {
public:
    static constexpr size_t kKeyLength = 17;
    static constexpr size_t kMaxFileBytes = 1 << 20;  // some 55,000 keys

    // $XDG_DATA_HOME/kestrel/service/api-keys
    static std::filesystem::path defaultPath();

    // Reads the key file at `path`, first making it (and its folder) with one new key
    // when it is missing. Throws std::runtime_error when it can be neither read nor made.
    explicit ApiKeys(std::filesystem::path path);

    const std::filesystem::path& path() const { return keyFile; }
    // True when this object made the file.
    bool created() const { return madeFile; }

    // Whether `key` is one of the file's keys; compares in constant time. Safe to call
    // from several threads; rereads the file when it has changed.
    bool accepts(std::string_view key);
    size_t count();
    // Rereads the key file at once (a service's reload) and returns how many keys it holds.
    size_t reload();

    static bool isWellFormed(std::string_view key);
    // A new key from the system's random source, every character equally likely.
    static std::string generateKey();
    // The keys of a file in order; lines that hold no key are skipped with a log line
    // that gives their number, never their text. Empty when the file cannot be read.
    static std::vector<std::string> readKeys(const std::filesystem::path& path);
    // Adds a new key to the file (made when missing) and returns it.
    static std::string addKey(const std::filesystem::path& path);

private:
    struct FileStamp {
        std::filesystem::file_time_type modified{};
        uintmax_t size = 0;
        bool exists = false;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const std::filesystem::path& path);
    void reloadIfChanged();

    std::filesystem::path keyFile;
    bool madeFile = false;
    std::mutex mutex;
    std::vector<std::string> keys;
    FileStamp stamp;
    std::chrono::steady_clock::time_point lastCheck;
};

}  // namespace kestrel
