#pragma once
// The application's name and version as the HTTP client announces them in its
// User-Agent header. The command line keeps the defaults; another front (the desktop
// app) may set its own before its first request.
#include <optional>
#include <string>

#include "platform/DeviceInfo.h"

namespace kestrel {

struct ApplicationInfo {
    std::optional<std::string> displayName;   // preferred when present
    std::optional<std::string> name;          // "kestrel"
    std::optional<std::string> shortVersion;  // the release, "0.1.0"
    std::optional<std::string> buildVersion;  // a build number, when there is one

    static ApplicationInfo current();
    static void setCurrent(ApplicationInfo info);

    // Display name, else name; nothing when neither is given (or both are empty).
    std::optional<std::string> shownName() const;
    // "short rv:build" when both differ, the one present otherwise, "(null)" with neither.
    std::string versionText() const;
    // "name version (model; system version; locale)"; nothing without a name, and then
    // no User-Agent header is sent at all.
    std::optional<std::string> userAgent(const DeviceInfo& device) const;
};

}  // namespace kestrel
