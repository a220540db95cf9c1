/*
 * Builds the command line, parses it and runs the first registered command whose subparser was
 * used, with its result as the exit status.
 */
#include <CLI/CLI.hpp>

#include <vector>

#include "cli/Command.h"
#include "cli/GeneratedDocs.h"

int main(int argc, char** argv) {
    using namespace kestrel::cli;
    CLI::App app{"kestrel names a piece of music: it makes the acoustic fingerprint of a song file\n"
                 "or of what the microphone hears and asks an identification service for it."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "kestrel 0.1.0 (code format 4.11)");
    std::vector<Command> commands{addCodegenCommand(app),  addIdentifyCommand(app), addListenCommand(app),
                                  addIngestCommand(app),   addServeCommand(app),    addCatalogCommand(app)};
    addGenerateOption(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help and --version; exit prints the fitting text and returns 0
        // for those, an error code otherwise.
        return app.exit(error);
    }
    for (const Command& command : commands) {
        if (command.parser->parsed()) return command.run();
    }
    return 2;
}
