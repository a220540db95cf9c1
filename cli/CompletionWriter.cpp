/*
 * Writes shell completion scripts for bash and zsh from a tree of command outlines, walking it
 * recursively in both cases. For bash the tree becomes a table of cases keyed by the words of each
 * command, read by a fixed function that follows the typed line. For zsh each command becomes a
 * function of its own that hands over to those of its subcommands. Both scripts start from the
 * root, whose path must be empty for the names and keys to match.
 */
#include "cli/CompletionWriter.h"

namespace kestrel::cli {
namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// The key must equal the string that the bash script builds from the typed subcommands, which are
// also joined by single spaces.
std::string pathKey(const CommandOutline& command) { return joined(command.path); }

// One case of _kestrel_follows: what may follow the words of this command.
void addBashCase(const CommandOutline& command, std::string& script) {
    std::vector<std::string> subcommands, options, values, files;
    bool positionalFiles = false;
    for (const CommandOutline& sub : command.subcommands) subcommands.push_back(sub.path.back());
    for (const OptionOutline& option : command.options) {
        if (option.positional) {
            // A positional has no name to offer, so it only decides whether file names are
            // completed. The name FILE counts by itself, as with codegen's argument.
            positionalFiles |= option.takesFile() || option.names.front() == "FILE";
            continue;
        }
        for (const std::string& name : option.names) {
            options.push_back(name);
            // An option that takes a value goes into exactly one of the two lists and a flag into
            // neither. The script uses them to step over the word after such an option.
            if (!option.value.empty()) (option.takesFile() ? files : values).push_back(name);
        }
    }
    // Every case assigns all five variables, even empty ones, because the function is called again
    // for each deeper subcommand and the parent's lists would otherwise remain.
    script += "        \"" + pathKey(command) + "\")\n            commands=\"" + joined(subcommands) + "\" options=\"" +
              joined(options) + "\"\n            values=\"" + joined(values) + "\" files=\"" + joined(files) +
              "\" positional=" + (positionalFiles ? "files" : "none") + " ;;\n";
    for (const CommandOutline& sub : command.subcommands) addBashCase(sub, script);
}

// Text inside the single quotes of a zsh option description: no quote, no brackets, first line only.
std::string zshText(const std::string& text) {
    std::string result;
    for (char c : text.substr(0, text.find('\n'))) {
        // A quote closes the string, adds an escaped quote and opens it again, so it's becomes
        // it'\''s. Colons are escaped because they separate the fields of a description.
        if (c == '\'') result += "'\\''";
        else if (c == '[') result += '(';
        else if (c == ']') result += ')';
        else if (c == ':') result += "\\:";
        else result += c;
    }
    return result;
}

// The path codegen gives _kestrel_codegen, and an empty path gives _kestrel, the name called at
// the end of the script.
std::string zshFunction(const CommandOutline& command) {
    std::string name = "_kestrel";
    for (const std::string& part : command.path) name += "_" + part;
    return name;
}

void addZshFunction(const CommandOutline& command, std::string& script) {
    for (const CommandOutline& sub : command.subcommands) addZshFunction(sub, script);
    const std::string function = zshFunction(command);
    script += function + "() {\n";
    // The -C flag lets _arguments change curcontext, and the -> actions report through state and
    // line. Making them local keeps the changes out of the user's shell.
    if (!command.subcommands.empty()) script += "    local curcontext=$curcontext state line\n    typeset -A opt_args\n";
    script += "    _arguments -s -S" + std::string(command.subcommands.empty() ? "" : " -C");
    for (const OptionOutline& option : command.options) {
        // A single space as the action tells zsh that a value is expected but that it has no
        // matches to offer.
        const std::string action = option.takesFile() || option.names.front() == "FILE" ? "_files" : " ";
        std::string described;
        if (option.positional) {
            described = std::string(option.repeated ? "'*" : "'") + ":" + zshText(option.names.front()) + ":" + action + "'";
        } else {
            const std::string help = "[" + zshText(option.help) + "]";
            const std::string value = option.value.empty() ? "" : ":" + zshText(option.value) + ":" + action;
            if (option.names.size() == 1) {
                described = "'" + option.names.front() + help + value + "'";
            } else {
                // For -j and --jobs this writes '(-j --jobs)'{-j,--jobs}'[help]'. The braces stay
                // outside the quotes so that zsh expands them into one entry per name, and the
                // list in parentheses stops one name being offered after the other.
                described = "'(" + joined(option.names) + ")'{";
                for (size_t i = 0; i < option.names.size(); ++i) described += (i ? "," : "") + option.names[i];
                described += "}'" + help + value + "'";
            }
        }
        script += " \\\n        " + described;
    }
    if (command.subcommands.empty()) {
        script += "\n}\n\n";
        return;
    }
    // The first word selects the subcommand. The double colon narrows the words to the remaining
    // arguments, so that the subcommand's function sees its own name first, as if it were the
    // whole command line.
    script += " \\\n        ': :->command' \\\n        '*:: :->argument'\n    case $state in\n        command)\n"
              "            local -a commands=(";
    for (const CommandOutline& sub : command.subcommands) {
        script += "\n                '" + zshText(sub.path.back()) + ":" + zshText(sub.summary()) + "'";
    }
    script += "\n            )\n            _describe -t commands '" + command.name() + " command' commands ;;\n"
              "        argument)\n            case $line[1] in\n";
    for (const CommandOutline& sub : command.subcommands) {
        script += "                " + sub.path.back() + ") " + zshFunction(sub) + " ;;\n";
    }
    script += "            esac ;;\n    esac\n}\n\n";
}

}  // namespace

std::string CompletionWriter::bash(const CommandOutline& kestrel) {
    std::string script =
        "# bash completion for kestrel; made from its option parser when it is built.\n"
        "_kestrel_follows() {\n"
        "    case $1 in\n";
    addBashCase(kestrel, script);
    // For kestrel codegen -j 4, the loop finds codegen among the commands and loads its case, then
    // finds -j among the values and skips the 4. The lists are padded with spaces before matching,
    // so that only whole words count.
    script +=
        "    esac\n"
        "}\n"
        "\n"
        "# Adds each line of $1 to COMPREPLY (no process substitution: it needs /dev/fd).\n"
        "_kestrel_add() {\n"
        "    local line\n"
        "    while IFS= read -r line; do [[ -n $line ]] && COMPREPLY+=(\"$line\"); done <<<\"$1\"\n"
        "}\n"
        "\n"
        "_kestrel() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local commands options values files positional path=\"\" word skip=0 i\n"
        "    _kestrel_follows \"\"\n"
        "    # Follow the subcommands typed so far, stepping over the values of options.\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        word=${COMP_WORDS[i]}\n"
        "        if ((skip)); then skip=0; continue; fi\n"
        "        if [[ \" $values $files \" == *\" $word \"* ]]; then skip=1; continue; fi\n"
        "        if [[ \" $commands \" == *\" $word \"* ]]; then\n"
        "            path=${path:+$path }$word\n"
        "            _kestrel_follows \"$path\"\n"
        "        fi\n"
        "    done\n"
        "    COMPREPLY=()\n"
        "    if [[ \" $files \" == *\" $prev \"* ]]; then\n"
        "        compopt -o filenames 2>/dev/null\n"
        "        _kestrel_add \"$(compgen -f -- \"$cur\")\"\n"
        "        return\n"
        "    fi\n"
        "    [[ \" $values \" == *\" $prev \"* ]] && return\n"
        "    if [[ $cur == -* ]]; then\n"
        "        _kestrel_add \"$(compgen -W \"$options\" -- \"$cur\")\"\n"
        "        return\n"
        "    fi\n"
        "    _kestrel_add \"$(compgen -W \"$commands\" -- \"$cur\")\"\n"
        "    if [[ $positional == files ]]; then\n"
        "        compopt -o filenames 2>/dev/null\n"
        "        _kestrel_add \"$(compgen -f -- \"$cur\")\"\n"
        "    fi\n"
        "}\n"
        "complete -F _kestrel kestrel\n";
    return script;
}

std::string CompletionWriter::zsh(const CommandOutline& kestrel) {
    // The #compdef line has to come first, since zsh reads it there to learn which command the
    // file completes.
    std::string script = "#compdef kestrel\n# zsh completion for kestrel; made from its option parser when it is built.\n\n";
    addZshFunction(kestrel, script);
    // On first use zsh runs the loaded file as the function itself, which only defines the
    // functions above. This call makes that first completion give results too.
    script += "_kestrel \"$@\"\n";
    return script;
}

}  // namespace kestrel::cli
