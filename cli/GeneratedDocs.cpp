/*
 * Turns the command-line parser itself into man page parts and shell completions. A part name
 * picks a writer, which works from an outline taken from the parser at the time of the call, so
 * the text follows the options and subcommands registered by then. The hidden option accepts the
 * listed names and prints the chosen part while parsing is still under way.
 */
#include "cli/GeneratedDocs.h"

#include <iostream>

#include "cli/Command.h"
#include "cli/CompletionWriter.h"
#include "cli/ManPageWriter.h"
#include "cli/ParserOutline.h"

namespace kestrel::cli {

// These names are also the accepted values of --generate. A name added here needs its own branch
// in generatedPart, which returns an empty string for a name it does not know.
const std::vector<std::string>& generatedParts() {
    static const std::vector<std::string> parts = {"man-description",    "man-options",         "man-commands",
                                                   "man-serve-settings", "man-client-settings", "bash",
                                                   "zsh"};
    return parts;
}

std::string generatedPart(const CLI::App& app, const std::string& part) {
    const CommandOutline kestrel = outline(app);
    if (part == "man-description") return ManPageWriter::description(kestrel);
    if (part == "man-options") return ManPageWriter::options(kestrel);
    if (part == "man-commands") return ManPageWriter::commands(kestrel);
    if (part == "man-serve-settings") {
        // The subcommand must already be registered on `app`: CLI11 throws when asked for a name
        // it does not have.
        const CLI::App* serve = app.get_subcommand("serve");
        return ManPageWriter::serveSettings(outline(*serve, {"serve"}), settingsFileNames(*serve));
    }
    if (part == "man-client-settings") {
        return ManPageWriter::clientSettings(outline(*app.get_subcommand("identify"), {"identify"}));
    }
    if (part == "bash") return CompletionWriter::bash(kestrel);
    if (part == "zsh") return CompletionWriter::zsh(kestrel);
    return {};
}

void addGenerateOption(CLI::App& app) {
    // The callback keeps a reference to `app`, so `app` must outlive parsing.
    app.add_option_function<std::string>(
           "--generate",
           [&app](const std::string& part) {
               std::cout << generatedPart(app, part);
               // Leaves the parser by exception, so a missing subcommand or FILE is not complained
               // about.
               throw CLI::Success();
           })
        ->group("")
        ->trigger_on_parse()
        ->check(CLI::IsMember(generatedParts()));
}

}  // namespace kestrel::cli
