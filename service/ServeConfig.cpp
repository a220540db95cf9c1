#include "service/ServeConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kestrel {
namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A name from the file, shown in a message: printable and short.
std::string shown(const std::string& text) {
    std::string result;
    for (char c : text.substr(0, 40)) result += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return result;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::map<std::string, std::string> ServeConfig::read(const std::filesystem::path& path,
                                                     const std::vector<std::string>& names) {
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) throw std::runtime_error("cannot read " + path.string() + ": it is a folder");
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    std::map<std::string, std::string> values;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        const std::string where = path.string() + " line " + std::to_string(number);
        const size_t equals = text.find('=');
        if (equals == std::string::npos) throw std::runtime_error(where + " is not \"name = value\"");
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            throw std::runtime_error(where + ": unknown setting \"" + shown(name) + "\" (known: " + joined(names) + ")");
        }
        if (value.empty()) throw std::runtime_error(where + ": " + name + " has no value");
        if (!values.emplace(name, value).second) throw std::runtime_error(where + ": " + name + " is set twice");
    }
    if (file.bad()) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    return values;
}

}  // namespace kestrel
