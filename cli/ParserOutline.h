#pragma once
// What the man pages and the shell completions need to know of `kestrel`'s option
// parser, read from the very parser that prints --help, so that neither can drift from it.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kestrel::cli {

struct OptionOutline {
    std::vector<std::string> names;  // "-j", "--jobs"; a positional's name ("FILE")
    std::string value;               // the value's name ("UINT", "FILE"), empty for a flag
    std::string help;
    std::string defaultValue;
    bool positional = false;
    bool repeated = false;           // a positional that takes several values
    bool required = false;
    bool takesFile() const { return value.rfind("FILE", 0) == 0 || value.rfind("DIR", 0) == 0; }
};

struct CommandOutline {
    std::vector<std::string> path;   // {"catalog", "list"}; empty for kestrel itself
    std::string description;         // the lines of --help joined into one paragraph
    std::string footer;              // what --help prints after the options, as given
    std::vector<OptionOutline> options;  // --help first, hidden options left out
    std::vector<CommandOutline> subcommands;

    std::string name() const;        // "kestrel catalog list"
    std::string usage() const;       // "kestrel catalog remove [OPTIONS] ID"
    // The description up to its first ':' or '.', for one-line lists.
    std::string summary() const;
};

CommandOutline outline(const CLI::App& app, std::vector<std::string> path = {});

}  // namespace kestrel::cli
