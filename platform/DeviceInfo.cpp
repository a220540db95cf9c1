/*
 * Gathers the machine's model, system and locale from DMI, uname, os-release and the environment,
 * each with a fallback for an empty answer. The result is built at the first request and kept for
 * the life of the process, while the free memory is read anew each time. Text from files and from
 * uname passes through one cleaning step before it is stored.
 */
#include "platform/DeviceInfo.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

namespace kestrel {
namespace {

// The values end up in a header line: no control characters, no outer blanks.
std::string cleaned(const std::string& text) {
    std::string result;
    for (char c : text) {
        // As a signed char, the bytes of a UTF-8 letter would be negative, fall below 0x20 and be
        // dropped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;
        result += c;
    }
    const size_t first = result.find_first_not_of(' ');
    // Nothing but blanks counts as empty, which is what makes the callers take their fallback.
    if (first == std::string::npos) return {};
    return result.substr(first, result.find_last_not_of(' ') - first + 1);
}

std::string firstLine(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return cleaned(line);
}

// One KEY=value of /etc/os-release, quotes removed.
std::string osRelease(const std::string& key) {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        // The first file that opens decides: a key missing from it gives an empty value, and the
        // second is not tried.
        if (!file) continue;
        std::string line;
        while (std::getline(file, line)) {
            // Matches at the start of the line only, so NAME does not pick up PRETTY_NAME=.
            if (line.rfind(key + "=", 0) != 0) continue;
            std::string value = line.substr(key.size() + 1);
            // The length check keeps a lone quote from being taken for a pair.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return cleaned(value);
        }
        return {};
    }
    return {};
}

std::string localeName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // A variable set to nothing counts as unset, and the next one is tried.
        if (const char* value = std::getenv(variable); value && *value) return value;
    }
    return {};
}

DeviceInfo read() {
    // Zeroed, so the names are empty strings if uname fails.
    utsname names{};
    uname(&names);
    DeviceInfo info;
    info.model = firstLine("/sys/class/dmi/id/product_name");
    if (info.model.empty()) info.model = cleaned(names.machine);
    // The distribution is the "system" a user knows (as a phone reports its OS and
    // release), so os-release comes first; the kernel names are the fallback.
    info.systemName = osRelease("NAME");
    info.systemVersion = osRelease("VERSION_ID");
    if (info.systemName.empty()) info.systemName = cleaned(names.sysname);
    if (info.systemVersion.empty()) info.systemVersion = cleaned(names.release);
    info.localeIdentifier = DeviceInfo::localeIdentifierFrom(localeName());
    return info;
}

}  // namespace

const DeviceInfo& DeviceInfo::current() {
    static const DeviceInfo info = read();
    return info;
}

std::string DeviceInfo::localeIdentifierFrom(const std::string& name) {
    // "C.UTF-8" is cut to "C" here and so becomes "en_US_POSIX" below.
    std::string identifier = cleaned(name.substr(0, name.find_first_of(".@")));
    if (identifier.empty() || identifier == "C" || identifier == "POSIX") return "en_US_POSIX";
    return identifier;
}

unsigned long long DeviceInfo::availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    unsigned long long kilobytes = 0;
    std::string unit;
    while (meminfo >> name >> kilobytes >> unit) {
        if (name == "MemAvailable:") return kilobytes * 1024;
    }
    return 0;
}

}  // namespace kestrel
