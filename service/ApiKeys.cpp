/*
 * Holds the accepted keys in memory and follows the text file they come from. The constructor
 * makes the file if needed, checks it and loads it; after that accepts and count first go through
 * reloadIfChanged, which compares the file's stamp and rereads only on a difference. The mutex
 * guards the keys, the stamp and the time of the last check together. addKey works on the file
 * alone, so a running object learns of a new key through the changed stamp.
 */
#include "service/ApiKeys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/SmallFile.h"

namespace kestrel {
namespace {

// Shared by generateKey and isWellFormed, so the two agree. It must not gain '#' or white space:
// readKeys cuts lines at the one and trims the other.
constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::chrono::milliseconds kRecheckInterval{1000};
constexpr const char* kFileHeader =
    "# API keys of the kestrel identification service: one key a line, 17 upper-case\n"
    "# letters and digits. Text from '#' on is a comment. Keep this file private.\n";

// '\r' is in the set so that files with Windows line ends work. Text of nothing but white space
// gives an empty string.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Reads errno, so call it straight after the failed call, before another one can overwrite the
// value.
std::runtime_error systemError(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// write may take only part of the text: if 10 of 18 bytes go out, the next round starts at offset
// 10 with 8 left. A call interrupted by a signal is repeated.
void writeAll(int fd, const std::string& text, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw systemError("cannot write", path);
        }
        done += static_cast<size_t>(written);
    }
}

// Makes the key folder private to the user when it is new.
void makeFolder(const std::filesystem::path& folder) {
    if (std::filesystem::exists(folder)) return;
    std::filesystem::create_directories(folder.parent_path());
    // Only this last folder gets 0700; missing parents are made with the default rights. EEXIST
    // means another process made the folder since the check above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("cannot make", folder);
}

// Appends `key` (after the file's header when `fresh`) to the open key file.
void appendKey(int fd, bool fresh, const std::string& key, const std::filesystem::path& path) {
    std::string text = fresh ? std::string(kFileHeader) : std::string();
    if (!fresh) {
        // A last line without its line break gets one first.
        std::ifstream existing(path, std::ios::binary | std::ios::ate);
        // An empty file has no last byte to look at. Without the added break, two 17-character
        // keys would join into one line of 34, which readKeys skips.
        if (existing && existing.tellg() > 0) {
            existing.seekg(-1, std::ios::end);
            if (existing.get() != '\n') text += '\n';
        }
    }
    text += key + "\n";
    writeAll(fd, text, path);
    // The key must have reached the disk before the caller is told that it exists.
    if (::fsync(fd) != 0) throw systemError("cannot write", path);
}

// Makes the key file with mode 0600 from the start (never a moment with wider rights),
// holding one new key. False when it exists already.
bool createWithKey(const std::filesystem::path& path) {
    makeFolder(path.parent_path());
    // O_EXCL lets just one of two processes starting together make the file; the other gets EEXIST
    // and uses the file it finds.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw systemError("cannot make", path);
    }
    // A file left behind without a key would count as existing at the next start, and no key would
    // be made then.
    try {
        appendKey(fd, true, ApiKeys::generateKey(), path);
    } catch (...) {
        ::close(fd);
        std::filesystem::remove(path);  // no half-made key file
        throw;
    }
    ::close(fd);
    return true;
}

}  // namespace

std::filesystem::path ApiKeys::defaultPath() { return Folders::dataHome() / "service" / "api-keys"; }

bool ApiKeys::isWellFormed(std::string_view key) {
    if (key.size() != kKeyLength) return false;
    for (char c : key) {
        if (kKeyAlphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string ApiKeys::generateKey() {
    // Bytes of 252 and more are dropped: 252 is the largest multiple of 36 below 256,
    // so each remaining byte picks a character with equal odds.
    constexpr unsigned kLimit = 256 / kKeyAlphabet.size() * kKeyAlphabet.size();
    std::string key;
    unsigned char bytes[32];
    // One batch of 32 bytes nearly always suffices; another is drawn only when fewer than 17 bytes
    // pass the limit. Byte 38, for example, gives 38 % 36 = 2, the letter C.
    while (key.size() < kKeyLength) {
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random source failed");
        for (unsigned char byte : bytes) {
            if (byte < kLimit && key.size() < kKeyLength) key += kKeyAlphabet[byte % kKeyAlphabet.size()];
        }
    }
    // Unlike a plain memset before the return, this call is not optimised away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return key;
}

std::vector<std::string> ApiKeys::readKeys(const std::filesystem::path& path) {
    std::vector<std::string> found;
    std::string problem;
    const std::optional<std::string> contents = SmallFile::read(path, kMaxFileBytes, problem);
    if (!contents) {
        Log::line("cannot read %s: %s", path.c_str(), problem.c_str());
        return found;
    }
    std::istringstream file(*contents);
    std::string line;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (int number = 1; std::getline(file, line); ++number) {
        // Without a '#', find gives npos and substr keeps the whole line.
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        if (isWellFormed(text)) {
            found.push_back(text);
        } else {
            Log::line("%s line %d holds no key (17 upper-case letters and digits); ignored", path.c_str(), number);
        }
    }
    return found;
}

std::string ApiKeys::addKey(const std::filesystem::path& path) {
    // createWithKey does not hand out the key it made, so it is read back from the new file.
    if (createWithKey(path)) return readKeys(path).front();
    // Opening a FIFO to write would wait for a reader.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw std::runtime_error("the key file " + path.string() + " is not a regular file");
    }
    // O_APPEND puts the key at the current end even when another process has just added one.
    // Without O_CREAT, a file removed in the meantime is an error.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw systemError("cannot open", path);
    const std::string key = generateKey();
    try {
        appendKey(fd, false, key, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return key;
}

ApiKeys::ApiKeys(std::filesystem::path path) : keyFile(std::move(path)) {
    madeFile = createWithKey(keyFile);
    struct stat info {};
    // stat follows links, so a link to a device is judged by its target.
    if (::stat(keyFile.c_str(), &info) != 0) throw systemError("cannot read", keyFile);
    // Read at every change: a FIFO would block the service, a device fill its memory.
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("the key file " + keyFile.string() + " is not a regular file");
    // The type check has to come first: a FIFO or device commonly reports size 0 and would pass
    // here.
    if (static_cast<uintmax_t>(info.st_size) > kMaxFileBytes) {
        throw std::runtime_error("the key file " + keyFile.string() + " is larger than " +
                                 std::to_string(kMaxFileBytes) + " bytes");
    }
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        Log::line("%s can be read by other users; chmod 600 it", keyFile.c_str());
    }
    std::lock_guard lock(mutex);
    // The stamp is taken before the read. A change between the two leaves an old stamp, so the
    // next check rereads; in the other order that change would go unnoticed.
    stamp = stampOf(keyFile);
    keys = readKeys(keyFile);
    lastCheck = std::chrono::steady_clock::now();
    if (keys.empty()) Log::line("%s holds no key: every identify request will be refused", keyFile.c_str());
}

// Uses the error-code overloads, so a missing file gives exists = false instead of an exception.
ApiKeys::FileStamp ApiKeys::stampOf(const std::filesystem::path& path) {
    std::error_code error;
    FileStamp result;
    result.modified = std::filesystem::last_write_time(path, error);
    if (error) return result;
    result.size = std::filesystem::file_size(path, error);
    result.exists = !error;
    return result;
}

// The caller must hold the mutex.
void ApiKeys::reloadIfChanged() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCheck < kRecheckInterval) return;
    // Set before the comparison, so an unchanged file is also looked at no more than once per
    // interval.
    lastCheck = now;
    const FileStamp current = stampOf(keyFile);
    if (current == stamp) return;
    stamp = current;
    // Removing the file drops all keys, and every request is refused until it is back.
    keys = current.exists ? readKeys(keyFile) : std::vector<std::string>{};
    Log::line("%s changed: %zu key(s)", keyFile.c_str(), keys.size());
}

// Skips both the interval and the stamp comparison, and renews both so that the next accepts does
// not read again needlessly.
size_t ApiKeys::reload() {
    std::lock_guard lock(mutex);
    lastCheck = std::chrono::steady_clock::now();
    stamp = stampOf(keyFile);
    keys = stamp.exists ? readKeys(keyFile) : std::vector<std::string>{};
    return keys.size();
}

bool ApiKeys::accepts(std::string_view key) {
    // Also a precondition of the comparison below, which reads kKeyLength bytes from both sides.
    // The known keys have that length because readKeys keeps only well-formed ones.
    if (key.size() != kKeyLength) return false;
    std::lock_guard lock(mutex);
    reloadIfChanged();
    // Every key is compared in full, so the time taken tells nothing of how close a guess was.
    bool found = false;
    for (const std::string& known : keys) {
        found |= CRYPTO_memcmp(known.data(), key.data(), kKeyLength) == 0;
    }
    return found;
}

size_t ApiKeys::count() {
    std::lock_guard lock(mutex);
    reloadIfChanged();
    return keys.size();
}

}  // namespace kestrel
