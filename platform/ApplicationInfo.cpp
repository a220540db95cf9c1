/*
 * Keeps one description of the running application for the whole process and builds the user agent
 * text from it. Reads and writes of the shared value take the same mutex, and current() returns a
 * copy, so the text methods work on the caller's object without a lock. An empty string counts as
 * missing.
 */
#include "platform/ApplicationInfo.h"

#include <mutex>

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "0.1.0"
#endif

namespace kestrel {
namespace {

std::mutex& infoMutex() {
    static std::mutex mutex;
    return mutex;
}

ApplicationInfo& info() {
    // Built on first use, so it is ready even for static constructors in other files.
    static ApplicationInfo current{std::nullopt, std::string("kestrel"), std::string(KESTREL_VERSION), std::nullopt};
    return current;
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// What the log and the header show for a value that is not there.
constexpr const char* kMissing = "(null)";

}  // namespace

ApplicationInfo ApplicationInfo::current() {
    std::lock_guard<std::mutex> lock(infoMutex());
    return info();
}

void ApplicationInfo::setCurrent(ApplicationInfo newInfo) {
    std::lock_guard<std::mutex> lock(infoMutex());
    info() = std::move(newInfo);
}

std::optional<std::string> ApplicationInfo::shownName() const {
    if (present(displayName)) return displayName;
    if (present(name)) return name;
    return std::nullopt;
}

std::string ApplicationInfo::versionText() const {
    const bool hasShort = present(shortVersion);
    const bool hasBuild = present(buildVersion);
    // Short version 1.2 with build 345 gives "1.2 rv:345"; equal values are shown once.
    if (hasShort && hasBuild) return *shortVersion == *buildVersion ? *shortVersion : *shortVersion + " rv:" + *buildVersion;
    if (hasShort) return *shortVersion;
    if (hasBuild) return *buildVersion;
    return kMissing;
}

std::optional<std::string> ApplicationInfo::userAgent(const DeviceInfo& device) const {
    const std::optional<std::string> appName = shownName();
    if (!appName) return std::nullopt;
    return *appName + " " + versionText() + " (" + device.model + "; " + device.systemName + " " +
           device.systemVersion + "; " + device.localeIdentifier + ")";
}

}  // namespace kestrel
