/*
 * Collects the service host and API key from the config file, the environment and command-line
 * overrides, checks their form and writes them back to the file. Loading never fails outright: a
 * faulty file leaves a text in the settings, and problem() later picks the first fault, which
 * validate() turns into a message. Each value travels with the name of its source, so that a
 * message can say where to look. Saving edits the file's existing lines in memory and swaps in a
 * complete new file.
 */
#include "app/Settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Folders.h"
#include "platform/SmallFile.h"

namespace kestrel {
namespace {

// Also strips the '\r' that getline leaves at the end of a line in a file with CRLF line ends.
// Text of blanks alone gives the empty string.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;  // set but empty counts as not set
    return std::string(value);
}

// Outside text shown in a message: no control characters, not overly long.
std::string printable(const std::string& text) {
    std::string result;
    for (char c : text.substr(0, 100)) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters; the cast lets UTF-8 text through.
        const auto byte = static_cast<unsigned char>(c);
        result += (byte < 0x20 || byte == 0x7f) ? '?' : c;
    }
    return text.size() > 100 ? result + "..." : result;
}

// Checks the name label by label, with the DNS limits of 253 characters in all and 63 per label.
// An empty label fails, so "a..b" and a name that ends in a dot are refused.
bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

bool isPort(const std::string& port) {
    // Five digits at most keep strtol from overflowing, and the digit check keeps out the signs
    // and leading spaces that strtol would accept.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    const long value = std::strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

// Settings and key files are small; a larger one is no such file.
constexpr size_t kMaxSettingsBytes = 64 * 1024;
constexpr size_t kMaxKeyFileBytes = 1 << 20;

struct ConfigValues {
    // Unset and empty differ here: a line "serviceHost =" yields an empty string, which load()
    // counts as a given host, so the local service is not used in its place.
    std::optional<std::string> host;
    std::optional<std::string> key;
    std::optional<bool> answerWhileRecording;
    std::string problem;
};

// `key = value` lines; '#' starts a comment (neither setting can hold one).
ConfigValues readConfig(const std::filesystem::path& path) {
    ConfigValues values;
    std::string problem;
    bool missing = false;
    const std::optional<std::string> text = SmallFile::read(path, kMaxSettingsBytes, problem, &missing);
    if (!text) {
        // A missing file is normal and leaves everything unset. Problems that begin with "is "
        // already read well after the path, as in "kestrel.conf: is not a regular file"; others
        // need the words in front.
        if (!missing) values.problem = problem.rfind("is ", 0) == 0 ? problem : "cannot be read: " + problem;
        return values;
    }
    std::istringstream file(*text);
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        // The comment goes first, so an '=' inside it cannot make the line look like a setting.
        // Without a '#', find() gives npos and substr() keeps the whole line.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const size_t equals = line.find('=');
        // The lines are never quoted back: a wrong line might hold the key.
        if (equals == std::string::npos) {
            // Only the first problem is kept, but reading goes on, so settings on later lines
            // still take effect.
            if (values.problem.empty()) values.problem = "line " + std::to_string(number) + " is not \"key = value\"";
            continue;
        }
        const std::string name = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        // A setting given twice takes its last value.
        if (name == "serviceHost") values.host = value;
        else if (name == "apiKey") values.key = value;
        else if (name == "answerWhileRecording" && (value == "true" || value == "false"))
            values.answerWhileRecording = value == "true";
        else if (name == "answerWhileRecording" && values.problem.empty())
            values.problem = "line " + std::to_string(number) + ": answerWhileRecording is true or false";
        else if (values.problem.empty())
            values.problem = "line " + std::to_string(number) +
                             " names an unknown setting (the known ones are serviceHost, apiKey and "
                             "answerWhileRecording)";
    }
    return values;
}

// The first key of the local service's key file, one key a line; lines that hold no key
// are skipped, as the service skips them.
std::optional<std::string> firstLocalKey(const std::filesystem::path& path) {
    std::string problem;
    const std::optional<std::string> text = SmallFile::read(path, kMaxKeyFileBytes, problem);
    // Why the file could not be read is dropped here; the caller just ends up without a key, which
    // problem() reports as NoApiKey.
    if (!text) return std::nullopt;
    std::istringstream file(*text);
    std::string line;
    while (std::getline(file, line)) {
        line = trimmed(line.substr(0, line.find('#')));
        if (Settings::isApiKey(line)) return line;
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path Settings::configFile() { return Folders::configHome() / "kestrel.conf"; }

std::pair<std::string, std::string> Settings::configFileValues() {
    const ConfigValues values = readConfig(configFile());
    return {values.host.value_or(""), values.key.value_or("")};
}

std::string Settings::saveToConfigFile(const std::string& host, const std::string& key,
                                       std::optional<bool> answerWhileRecording) {
    const std::filesystem::path file = configFile();
    std::vector<std::string> lines;
    {
        // If there is no file yet, the list stays empty and the settings below become its first
        // lines.
        std::ifstream existing(file);
        std::string line;
        while (std::getline(existing, line)) lines.push_back(line);
    }
    // Each setting keeps its place; a line that sets it again is dropped.
    auto put = [&lines](const std::string& name, const std::string& value) {
        bool placed = false;
        for (auto line = lines.begin(); line != lines.end();) {
            // The text after '#' is ignored, so a commented-out "# apiKey = ..." never matches and
            // stays. A line that does match is rewritten whole and loses its trailing comment.
            const std::string text = trimmed(line->substr(0, line->find('#')));
            const size_t equals = text.find('=');
            if (equals == std::string::npos || trimmed(text.substr(0, equals)) != name) {
                ++line;
                continue;
            }
            // With two apiKey lines the first takes the new value and the second is erased; with
            // an empty value both go. erase() returns the next line, so the iterator is not
            // advanced here.
            if (placed || value.empty()) {
                line = lines.erase(line);
                continue;
            }
            *line = name + " = " + value;
            placed = true;
            ++line;
        }
        if (!placed && !value.empty()) lines.push_back(name + " = " + value);
    };
    put("serviceHost", host);
    put("apiKey", key);
    // False is stored by removing the line, since load() takes a missing setting as false. When no
    // value is passed, the line stays as it is.
    if (answerWhileRecording) put("answerWhileRecording", *answerWhileRecording ? "true" : "");

    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    // `error` is not looked at: if the folder could not be made, open() below fails and supplies
    // the reason.
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, error);
    // Kept in the same folder because rename() replaces a file in one step only within one file
    // system.
    const std::filesystem::path partial = file.string() + ".part";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + partial.string() + ": " + std::strerror(errno);
    // The mode given to open() counts only when the file is created; a partial file left by an
    // earlier run would keep its old mode, and the key is about to be written to it.
    fchmod(fd, 0600);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    size_t written = 0;
    // write() may take fewer bytes than asked, so it goes on from where the last call ended.
    while (written < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + written, text.size() - written);
        if (wrote <= 0) break;
        written += static_cast<size_t>(wrote);
    }
    // The data is flushed before the rename, so that after a crash the final name does not point
    // to a file whose contents never reached the disk.
    const bool complete = written == text.size() && fsync(fd) == 0;
    // close() may change errno, so the reason for a failed write or fsync is saved first. If both
    // worked, only rename() can have failed, and its fresh errno is used.
    const int savedErrno = errno;
    ::close(fd);
    if (!complete || ::rename(partial.c_str(), file.c_str()) != 0) {
        const std::string reason = std::strerror(complete ? errno : savedErrno);
        ::unlink(partial.c_str());
        return "cannot write " + file.string() + ": " + reason;
    }
    return {};
}

std::filesystem::path Settings::localServiceKeyFile() { return Folders::dataHome() / "service" / "api-keys"; }

Settings Settings::load(const std::optional<std::string>& hostOverride, const std::optional<std::string>& keyOverride) {
    Settings settings;
    bool hostGiven = false;
    bool keyGiven = false;
    // Stores a value together with its source. Later calls overwrite earlier ones, so the order of
    // the calls below is the order of precedence.
    auto take = [](std::string& field, std::string& source, bool& given, const std::optional<std::string>& value,
                   const std::string& from) {
        if (!value) return;
        field = *value;
        source = from;
        given = true;
    };
    const std::filesystem::path file = configFile();
    const ConfigValues config = readConfig(file);
    if (!config.problem.empty()) settings.configProblem = file.string() + ": " + config.problem;
    take(settings.serviceHost, settings.hostSource, hostGiven, config.host, file.string());
    take(settings.apiKey, settings.keySource, keyGiven, config.key, file.string());
    settings.answerWhileRecording = config.answerWhileRecording.value_or(false);
    take(settings.serviceHost, settings.hostSource, hostGiven, environment("KESTREL_SERVICE_HOST"), "KESTREL_SERVICE_HOST");
    take(settings.apiKey, settings.keySource, keyGiven, environment("KESTREL_API_KEY"), "KESTREL_API_KEY");
    take(settings.serviceHost, settings.hostSource, hostGiven, hostOverride, "--host");
    take(settings.apiKey, settings.keySource, keyGiven, keyOverride, "--api-key");

    // The local key is read only when the host is the local default; otherwise it would be sent to
    // whichever service was configured.
    if (!hostGiven) {
        settings.serviceHost = kLocalServiceHost;
        settings.hostSource = "the default (the local service)";
        if (!keyGiven) {
            const std::filesystem::path keyFile = localServiceKeyFile();
            settings.apiKey = firstLocalKey(keyFile).value_or("");
            // Set even if no key was found: validate() compares it with this path to add the hint
            // about the local service.
            settings.keySource = keyFile.string();
        }
    }
    return settings;
}

bool Settings::isApiKey(const std::string& text) {
    if (text.size() != 17) return false;
    for (char c : text) {
        // Plain ASCII ranges do not depend on the locale, as isalnum() would, and refuse each byte
        // of a UTF-8 letter.
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool Settings::isHostPort(const std::string& text) {
    std::string host = text;
    std::string port;
    bool hasPort = false;
    // For "[::1]:8080" the bracket closes at index 4, the address is "::1" and the rest ":8080",
    // whose port is checked without its colon.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        const std::string address = text.substr(1, close - 1);
        in6_addr parsed{};
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
        const std::string rest = text.substr(close + 1);
        if (rest.empty()) return true;
        return rest[0] == ':' && isPort(rest.substr(1));
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        if (text.find(':', colon + 1) != std::string::npos) return false;  // IPv6 needs brackets
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // Tells "host:", which has an empty port and is refused, from "host", which has none and
        // is fine.
        hasPort = true;
    }
    if (hasPort && !isPort(port)) return false;
    if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
        in_addr parsed{};
        return inet_pton(AF_INET, host.c_str(), &parsed) == 1;
    }
    return isHostName(host);
}

// The config file comes first because a bad line in it can be the reason why a host or key further
// down is missing.
Settings::Problem Settings::problem() const {
    if (!configProblem.empty()) return Problem::ConfigFile;
    if (!isHostPort(serviceHost)) return Problem::MalformedHost;
    if (apiKey.empty()) return Problem::NoApiKey;
    if (!isApiKey(apiKey)) return Problem::MalformedApiKey;
    return Problem::None;
}

std::string Settings::validate() const {
    switch (problem()) {
        case Problem::None: return {};
        case Problem::ConfigFile: return configProblem;
        case Problem::MalformedHost:
            if (serviceHost.empty())
                return "no service host is set (serviceHost in " + configFile().string() +
                       ", KESTREL_SERVICE_HOST or --host)";
            // The host is quoted through printable(), as it may hold line breaks that would split
            // the message or a log line.
            return "the service host \"" + printable(serviceHost) + "\" from " + hostSource +
                   " is not host[:port]: a host name, an IPv4 address or an IPv6 address in brackets, optionally "
                   "followed by a port from 1 to 65535";
        case Problem::NoApiKey: {
            std::string message =
                "no API key is set (apiKey in " + configFile().string() + ", KESTREL_API_KEY or --api-key)";
            if (keySource == localServiceKeyFile().string())
                message += "; the local service writes its key to " + keySource + " when it first starts (kestrel serve)";
            return message;
        }
        case Problem::MalformedApiKey:
            // Gives the length alone, which helps to find a cut-off or doubled key without showing
            // it.
            return "the API key from " + keySource + " is not 17 upper-case letters and digits (it has " +
                   std::to_string(apiKey.size()) + " characters)";
    }
    return {};
}

}  // namespace kestrel
