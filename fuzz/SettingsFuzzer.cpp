// The settings file and the key files on arbitrary bytes, as the client and the service
// read them from disk: the input is split at its first NUL byte into the config file and
// the key file. The first part is read as the service's settings file (serve.conf) too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/Settings.h"
#include "platform/Log.h"
#include "service/ApiKeys.h"
#include "service/ServeConfig.h"

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path root = [] {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                             ("kestrel-fuzz-settings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / "config" / "kestrel");
        std::filesystem::create_directories(folder / "data" / "kestrel" / "service");
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        unsetenv("KESTREL_SERVICE_HOST");
        unsetenv("KESTREL_API_KEY");
        kestrel::Log::setStderrEnabled(false);
        return folder;
    }();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    write(kestrel::Settings::configFile(), input.substr(0, split));
    write(kestrel::Settings::localServiceKeyFile(), split == std::string::npos ? "" : input.substr(split + 1));
    const kestrel::Settings settings = kestrel::Settings::load();
    settings.validate();
    try {
        kestrel::ServeConfig::read(kestrel::Settings::configFile(), {"listen", "catalog", "key-file", "threads"});
    } catch (const std::runtime_error&) {
        // A clear refusal is what bad bytes get.
    }
    for (const std::string& key : kestrel::ApiKeys::readKeys(kestrel::Settings::localServiceKeyFile())) {
        if (!kestrel::ApiKeys::isWellFormed(key)) __builtin_trap();
    }
    return 0;
}
