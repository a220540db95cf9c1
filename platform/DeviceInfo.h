#pragma once
// What this machine reports about itself for the User-Agent header: its model, the
// operating system's name and version, and the user's locale identifier.
#include <string>

namespace kestrel {

struct DeviceInfo {
    std::string model;             // DMI product name, else the machine type (uname -m)
    std::string systemName;        // os-release NAME, else uname's system name
    std::string systemVersion;     // os-release VERSION_ID, else uname's release
    std::string localeIdentifier;  // "en_US" from LC_ALL, LC_MESSAGES or LANG

    // Read once per process; later calls give the same values.
    static const DeviceInfo& current();

    // "de_DE.UTF-8@euro" -> "de_DE"; "C", "POSIX" and nothing -> "en_US_POSIX".
    static std::string localeIdentifierFrom(const std::string& localeName);

    // Memory the system can give now without swapping (MemAvailable), in bytes; 0 when
    // it does not say. Read afresh at each call.
    static unsigned long long availableMemory();
};

}  // namespace kestrel
