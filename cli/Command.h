#pragma once
// One subcommand of `kestrel`: its parser and what runs when it is chosen. Each
// subcommand lives in its own file and registers itself from main.
#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kestrel::cli {

struct Command {
    CLI::App* parser = nullptr;
    std::function<int()> run;  // returns the process's exit status
};

Command addCodegenCommand(CLI::App& app);
Command addIdentifyCommand(CLI::App& app);
Command addListenCommand(CLI::App& app);
Command addServeCommand(CLI::App& app);
Command addIngestCommand(CLI::App& app);
Command addCatalogCommand(CLI::App& app);

// The names of the serve options that its settings file (--config) may set.
std::vector<std::string> settingsFileNames(const CLI::App& serve);

}  // namespace kestrel::cli
