#pragma once
// The settings of the application: `serviceHost` and `apiKey`, and the desktop app's
// `answerWhileRecording`.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kestrel {

struct Settings {
    std::string serviceHost;  // host[:port]
    std::string apiKey;       // 17 upper-case letters and digits; never logged

    // Where each value came from ("--host", "KESTREL_API_KEY", the config file's path,
    // the local service's key file, "the default"), for messages.
    std::string hostSource;
    std::string keySource;
    // What was wrong with the config file, if anything; validate() reports it.
    std::string configProblem;
    // The desktop app's Record asks while it records and stops at the first song named
    // (the config file's "answerWhileRecording = true"; no variable or flag).
    bool answerWhileRecording = false;

    // The local service the settings fall back on when no host is configured.
    static constexpr const char* kLocalServiceHost = "127.0.0.1:8080";

    // Config file ($XDG_CONFIG_HOME/kestrel/kestrel.conf), then KESTREL_SERVICE_HOST and
    // KESTREL_API_KEY, then the given overrides (command-line flags), later ones winning.
    // With no host configured anywhere: the local service and the first key of its key
    // file ($XDG_DATA_HOME/kestrel/service/api-keys).
    static Settings load(const std::optional<std::string>& hostOverride = std::nullopt,
                         const std::optional<std::string>& keyOverride = std::nullopt);

    // What keeps the settings from being used, the first that applies.
    enum class Problem { None, ConfigFile, MalformedHost, NoApiKey, MalformedApiKey };
    Problem problem() const;
    // The empty string when both are well formed, else a message for the user that
    // never contains the key itself.
    std::string validate() const;

    // The two values as the config file itself holds them (empty when it sets none), for
    // a settings dialog.
    static std::pair<std::string, std::string> configFileValues();
    // Writes serviceHost and apiKey (and answerWhileRecording when given) into the config
    // file, keeping its comments and other lines; an empty value, and false, drop that
    // setting. The file is the user's alone (0600) and is replaced whole, never half
    // written. The empty string on success, else why not.
    static std::string saveToConfigFile(const std::string& host, const std::string& key,
                                        std::optional<bool> answerWhileRecording = std::nullopt);

    static std::filesystem::path configFile();
    static std::filesystem::path localServiceKeyFile();
    // host[:port] with a host name, an IPv4 address or a bracketed IPv6 address.
    static bool isHostPort(const std::string& text);
    static bool isApiKey(const std::string& text);
};

}  // namespace kestrel
