#pragma once
// The parts of the man pages that repeat --help, in roff: docs/man/*.in hold the rest
// and name these parts (@KESTREL_COMMANDS@ ...); the build puts the two together.
#include <string>

#include "cli/ParserOutline.h"

namespace kestrel::cli {

class ManPageWriter {
public:
    // The program's description, for DESCRIPTION.
    static std::string description(const CommandOutline& kestrel);
    // kestrel's own options, for OPTIONS.
    static std::string options(const CommandOutline& kestrel);
    // Every subcommand with its usage, description, options and notes, for COMMANDS.
    static std::string commands(const CommandOutline& kestrel);
    // The settings of `kestrel serve --config`, named after its options, for kestrel.conf(5).
    static std::string serveSettings(const CommandOutline& serve, const std::vector<std::string>& names);
    // The client's settings, with the options that override them, for kestrel.conf(5).
    static std::string clientSettings(const CommandOutline& identify);

    // Text made safe for roff: backslashes, and '.' or '\'' at the start of a line.
    static std::string escaped(const std::string& text);
};

}  // namespace kestrel::cli
