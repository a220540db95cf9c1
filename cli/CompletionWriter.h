#pragma once
// bash and zsh completion for `kestrel`: its subcommands, their options, and file names
// where a file is wanted (FILE positionals and options whose value is a FILE).
#include <string>

#include "cli/ParserOutline.h"

namespace kestrel::cli {

class CompletionWriter {
public:
    static std::string bash(const CommandOutline& kestrel);
    static std::string zsh(const CommandOutline& kestrel);
};

}  // namespace kestrel::cli
