#pragma once
// The two settings of the application, `serviceHost` and `apiKey`.
#include <optional>
#include <string>

namespace kestrel {

struct Settings {
    std::string serviceHost;  // host[:port]
    std::string apiKey;       // 17 upper-case letters and digits; never logged

    // Config file ($XDG_CONFIG_HOME/kestrel/kestrel.conf), then KESTREL_SERVICE_HOST and
    // KESTREL_API_KEY, then the given overrides (command-line flags), later ones winning.
    // With no host configured anywhere: the local service and the first key of its key
    // file ($XDG_DATA_HOME/kestrel/service/api-keys).
    static Settings load(const std::optional<std::string>& hostOverride = std::nullopt,
                         const std::optional<std::string>& keyOverride = std::nullopt);

    // The empty string when both are well formed, else a message for the user that
    // never contains the key itself.
    std::string validate() const;
};

}  // namespace kestrel
