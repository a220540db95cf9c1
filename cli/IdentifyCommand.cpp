#include <iostream>

#include "cli/Command.h"

namespace kestrel::cli {

// Placeholder until this subcommand is built.
Command addIdentifyCommand(CLI::App& app) {
    Command command;
    command.parser = app.add_subcommand("identify", "(not available yet)");
    command.parser->allow_extras();
    command.run = [] {
        std::cerr << "kestrel identify: not available yet\n";
        return 2;
    };
    return command;
}

}  // namespace kestrel::cli
