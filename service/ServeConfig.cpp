/*
 * Parses a small settings file into a map, line by line, and stops at the first bad line with an
 * error that names the path and line. The file is read whole under a size limit before any
 * parsing, and the caller's list of names decides which settings exist.
 */
#include "service/ServeConfig.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/SmallFile.h"
#include "platform/TerminalText.h"

namespace kestrel {
namespace {

constexpr size_t kMaxBytes = 64 * 1024;

// Taking off '\r' lets files with Windows line ends read the same. Text of blanks alone gives an
// empty string, which read uses to spot blank lines and missing values.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::map<std::string, std::string> ServeConfig::read(const std::filesystem::path& path,
                                                     const std::vector<std::string>& names) {
    // A settings file is small; a FIFO, a device or a huge file is refused, never waited on.
    std::string problem;
    const std::optional<std::string> contents = SmallFile::read(path, kMaxBytes, problem);
    if (!contents) throw std::runtime_error("cannot read " + path.string() + ": " + problem);
    std::istringstream file(*contents);
    std::map<std::string, std::string> values;
    std::string line;
    // The count advances on skipped lines too, so it matches what an editor shows.
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        const std::string where = path.string() + " line " + std::to_string(number);
        // Only the first '=' splits the line: "a = b=c" gives a the value "b=c".
        const size_t equals = text.find('=');
        if (equals == std::string::npos) throw std::runtime_error(where + " is not \"name = value\"");
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            // The name is raw text from the file and may hold control characters, so it is cleaned
            // before it reaches a terminal.
            throw std::runtime_error(where + ": unknown setting \"" + TerminalText::safe(name, 40) + "\" (known: " + joined(names) + ")");
        }
        if (value.empty()) throw std::runtime_error(where + ": " + name + " has no value");
        // emplace never overwrites; it reports false when the name is already there.
        if (!values.emplace(name, value).second) throw std::runtime_error(where + ": " + name + " is set twice");
    }
    return values;
}

}  // namespace kestrel
