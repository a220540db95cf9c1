#include <iostream>

#include "cli/Command.h"

namespace kestrel::cli {

// Placeholder until this subcommand is built.
Command addIngestCommand(CLI::App& app) {
    Command command;
    command.parser = app.add_subcommand("ingest", "(not available yet)");
    command.parser->allow_extras();
    command.run = [] {
        std::cerr << "kestrel ingest: not available yet\n";
        return 2;
    };
    return command;
}

}  // namespace kestrel::cli
