/*
 * Turns a CLI11 parser into plain CommandOutline values. outline() handles one command: it
 * converts the visible options through outlineOf, then calls itself for each visible subcommand
 * with the path grown by one name. The methods name, usage and summary build their text from a
 * finished outline alone and do not go back to the parser.
 */
#include "cli/ParserOutline.h"

namespace kestrel::cli {
namespace {

std::string joinedLines(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

// Empty parts are dropped, so "-j,,--jobs" gives two names and an empty string gives none. After a
// trailing comma start equals names.size(), where substr still returns an empty string instead of
// throwing.
std::vector<std::string> split(const std::string& names) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= names.size()) {
        const size_t comma = names.find(',', start);
        const std::string part = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

OptionOutline outlineOf(const CLI::Option& option) {
    OptionOutline result;
    result.positional = option.get_positional();
    result.names = result.positional ? std::vector<std::string>{option.get_name(true)} : split(option.get_name(false, true));
    if (option.get_items_expected_max() != 0) {
        // "UINT:NONNEGATIVE" names the value and then its checks; the name is enough here.
        const std::string type = option.get_type_name();
        result.value = type.substr(0, type.find(':'));
    }
    result.help = option.get_description();
    result.defaultValue = option.get_default_str();
    result.repeated = result.positional && option.get_items_expected_max() > 1;
    result.required = option.get_required();
    return result;
}

}  // namespace

std::string CommandOutline::name() const {
    std::string text = "kestrel";
    for (const std::string& part : path) text += " " + part;
    return text;
}

std::string CommandOutline::usage() const {
    std::string text = name() + " [OPTIONS]";
    for (const OptionOutline& option : options) {
        if (!option.positional) continue;
        // An optional positional FILE that repeats comes out as "[FILE...]", a required one as
        // "FILE...".
        const std::string word = option.names.front() + (option.repeated ? "..." : "");
        text += " " + (option.required ? word : "[" + word + "]");
    }
    if (!subcommands.empty()) text += " COMMAND";
    return text;
}

// With neither character present, find_first_of gives npos and the whole description is returned.
std::string CommandOutline::summary() const { return description.substr(0, description.find_first_of(":.")); }

CommandOutline outline(const CLI::App& app, std::vector<std::string> path) {
    CommandOutline result;
    result.path = std::move(path);
    result.description = joinedLines(app.get_description());
    result.footer = app.get_footer();
    // Options in the order --help shows them: named ones, then positionals.
    for (bool positional : {false, true}) {
        for (const CLI::Option* option : app.get_options()) {
            // In CLI11 an empty group name hides an option from --help, so it is left out here
            // too.
            if (option->get_group().empty() || option->get_positional() != positional) continue;
            result.options.push_back(outlineOf(*option));
        }
    }
    // The filter that accepts everything is needed: without an argument, CLI11 returns only the
    // subcommands parsed from the command line.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group().empty()) continue;
        std::vector<std::string> subPath = result.path;
        subPath.push_back(sub->get_name());
        result.subcommands.push_back(outline(*sub, subPath));
    }
    return result;
}

}  // namespace kestrel::cli
