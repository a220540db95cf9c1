#include <iostream>

#include "cli/Command.h"

namespace kestrel::cli {

// Placeholder until this subcommand is built.
Command addServeCommand(CLI::App& app) {
    Command command;
    command.parser = app.add_subcommand("serve", "(not available yet)");
    command.parser->allow_extras();
    command.run = [] {
        std::cerr << "kestrel serve: not available yet\n";
        return 2;
    };
    return command;
}

}  // namespace kestrel::cli
