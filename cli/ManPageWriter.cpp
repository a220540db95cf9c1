/*
 * Turns the outline of the command-line parser into roff fragments for the man pages, so that they
 * carry the same texts as --help. Command pages are built by walking subcommands recursively, with
 * optionList() and paragraphs() adding the options and notes of each. The two settings functions
 * instead start from setting names and look up the matching option for its value, help and
 * default. Help texts pass through escaped(), while the roff requests and font changes are written
 * around them.
 */
#include "cli/ManPageWriter.h"

#include <stdexcept>

namespace kestrel::cli {
namespace {

// Option names in bold with a real minus sign, the value in italics.
std::string optionLine(const OptionOutline& option) {
    // Positionals have no dashes to escape and return early; a repeated one gets "..." after its
    // name.
    if (option.positional) return "\\fI" + ManPageWriter::escaped(option.names.front()) + "\\fR" +
                                  (option.repeated ? "..." : "");
    std::string line;
    for (const std::string& name : option.names) {
        std::string roff;
        // Handled character by character instead of through escaped(), which leaves hyphens alone:
        // "-k" becomes "\-k".
        for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        line += (line.empty() ? "" : ", ") + ("\\fB" + roff + "\\fR");
    }
    if (!option.value.empty()) line += " \\fI" + ManPageWriter::escaped(option.value) + "\\fR";
    return line;
}

// Every subcommand takes --help; the page says so once, under kestrel's own options.
std::string optionList(const CommandOutline& command) {
    std::string text;
    for (const OptionOutline& option : command.options) {
        // Looks at the last name only, so "-h,--help" is skipped for a subcommand. An empty path
        // marks kestrel itself, which keeps the entry; names must not be empty.
        if (!command.path.empty() && option.names.back() == "--help") continue;
        text += ".TP\n" + optionLine(option) + "\n" + ManPageWriter::escaped(option.help);
        if (!option.defaultValue.empty() && !option.positional) text += " (default: " + ManPageWriter::escaped(option.defaultValue) + ")";
        text += "\n";
    }
    return text;
}

// Each line of a --help footer is a paragraph of its own.
std::string paragraphs(const std::string& text) {
    // Blank lines add no paragraph. For "ab\ncd" the ends are 2 and 5, and start then becomes 6,
    // past the text, which ends the loop.
    std::string roff;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) roff += ".PP\n" + ManPageWriter::escaped(text.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return roff;
}

// A command comes before its subcommands, and nested ones get the same heading level, told apart
// by their usage line.
void addCommand(const CommandOutline& command, std::string& roff) {
    roff += ".SS \"" + ManPageWriter::escaped(command.usage()) + "\"\n" + ManPageWriter::escaped(command.description) + "\n";
    roff += optionList(command);
    roff += paragraphs(command.footer);
    for (const CommandOutline& sub : command.subcommands) addCommand(sub, roff);
}

// The reference points into `command`, which must outlive it. An unknown name throws, so a renamed
// option stops the page from being made instead of dropping out of it.
const OptionOutline& optionNamed(const CommandOutline& command, const std::string& name) {
    for (const OptionOutline& option : command.options) {
        for (const std::string& each : option.names) {
            if (each == name) return option;
        }
    }
    throw std::logic_error(command.name() + " has no option " + name);
}

}  // namespace

std::string ManPageWriter::escaped(const std::string& text) {
    std::string result;
    bool lineStart = true;
    for (char c : text) {
        // The start of the text counts as a line start, even when the caller appends it in
        // mid-line; that does no harm, as \& prints nothing. For example, ".a\b" becomes
        // "\&.a\eb".
        if (lineStart && (c == '.' || c == '\'')) result += "\\&";
        if (c == '\\') result += "\\e";
        else result += c;
        lineStart = c == '\n';
    }
    return result;
}

std::string ManPageWriter::description(const CommandOutline& kestrel) { return escaped(kestrel.description) + "\n"; }

std::string ManPageWriter::options(const CommandOutline& kestrel) { return optionList(kestrel); }

std::string ManPageWriter::commands(const CommandOutline& kestrel) {
    std::string roff;
    for (const CommandOutline& command : kestrel.subcommands) addCommand(command, roff);
    return roff;
}

// Entries follow the order of `names`, given without dashes. The help continues with "; as", so it
// should be a phrase without a full stop.
std::string ManPageWriter::serveSettings(const CommandOutline& serve, const std::vector<std::string>& names) {
    std::string roff;
    for (const std::string& name : names) {
        const OptionOutline& option = optionNamed(serve, "--" + name);
        roff += ".TP\n\\fB" + escaped(name) + " = \\fI" + escaped(option.value) + "\\fR\n" + escaped(option.help);
        if (!option.defaultValue.empty()) roff += " (default: " + escaped(option.defaultValue) + ")";
        roff += "; as \\fB\\-\\-" + escaped(name) + "\\fR.\n";
    }
    return roff;
}

std::string ManPageWriter::clientSettings(const CommandOutline& identify) {
    // The file's names, their variables and the options that win over both.
    const struct {
        const char* name;
        const char* variable;
        const char* option;
    } settings[] = {{"serviceHost", "KESTREL_SERVICE_HOST", "--host"}, {"apiKey", "KESTREL_API_KEY", "--api-key"}};
    std::string roff;
    for (const auto& setting : settings) {
        // The cut below keeps a help without " (" whole, since find() then returns npos and
        // substr() takes everything.
        const OptionOutline& option = optionNamed(identify, setting.option);
        // The option's help without its remarks on the command line itself.
        const std::string help = option.help.substr(0, option.help.find(" ("));
        // Adding 2 to the option's pointer skips its dashes, which are written again in escaped
        // form: "--host" gives "host".
        roff += ".TP\n\\fB" + std::string(setting.name) + " = \\fI" + escaped(option.value) + "\\fR\n" +
                escaped(help) + ". Overridden by \\fB" + setting.variable + "\\fR and by \\fB\\-\\-" +
                std::string(setting.option + 2) + "\\fR.\n";
    }
    return roff;
}

}  // namespace kestrel::cli
