#pragma once
// The options of the commands that ask the identification service: --host, --api-key
// and --json, and the settings they make with the config file and the environment.
#include <CLI/CLI.hpp>

#include <string>

#include "app/Settings.h"

namespace kestrel::cli {

class ServiceOptions {
public:
    void addTo(CLI::App& parser);
    // The settings, the flags given on the command line winning over everything else.
    Settings settings() const;

    bool json = false;

private:
    std::string host;
    std::string apiKey;
    CLI::Option* hostOption = nullptr;
    CLI::Option* keyOption = nullptr;
};

}  // namespace kestrel::cli
