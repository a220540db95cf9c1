#pragma once
// `kestrel --generate PART` (hidden): the man page parts and shell completions that the
// build makes from the parser, so that they say what --help says.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kestrel::cli {

const std::vector<std::string>& generatedParts();
std::string generatedPart(const CLI::App& app, const std::string& part);
// Adds the hidden --generate option to `app`; it prints the part and ends parsing.
void addGenerateOption(CLI::App& app);

}  // namespace kestrel::cli
