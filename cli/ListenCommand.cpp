#include <iostream>

#include "cli/Command.h"

namespace kestrel::cli {

// Placeholder until this subcommand is built.
Command addListenCommand(CLI::App& app) {
    Command command;
    command.parser = app.add_subcommand("listen", "(not available yet)");
    command.parser->allow_extras();
    command.run = [] {
        std::cerr << "kestrel listen: not available yet\n";
        return 2;
    };
    return command;
}

}  // namespace kestrel::cli
