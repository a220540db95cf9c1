/*
 * Registers three flags on a CLI11 parser and, once that parser has run, hands the ones that were
 * given to Settings::load.
 */
#include "cli/ServiceOptions.h"

#include <optional>

namespace kestrel::cli {

// CLI11 writes into the bound members during parsing, so this object must stay at its address
// until then. The parser owns the options behind the stored pointers.
void ServiceOptions::addTo(CLI::App& parser) {
    hostOption = parser.add_option("--host", host,
                                   "The service as host[:port] (default: the local service, " +
                                       std::string(Settings::kLocalServiceHost) + ")")
                     ->type_name("HOST");
    keyOption = parser.add_option("--api-key", apiKey,
                                  "The service's key: 17 upper-case letters and digits (visible to other users "
                                  "in the process list; prefer the config file or KESTREL_API_KEY)")
                    ->type_name("KEY");
    parser.add_flag("--json", json, "Print the answer as one JSON object");
}

Settings ServiceOptions::settings() const {
    // The count, not the text, tells whether a flag was given; an absent one goes on as nullopt
    // instead of an empty string.
    return Settings::load(hostOption && hostOption->count() ? std::optional<std::string>(host) : std::nullopt,
                          keyOption && keyOption->count() ? std::optional<std::string>(apiKey) : std::nullopt);
}

}  // namespace kestrel::cli
