#pragma once
// The settings file of a system service (/etc/kestrel/serve.conf): `name = value` a
// line, the names being the long options of `kestrel serve` that the file may set;
// blank lines and lines that start with '#' are skipped. Options given on the command
// line win over the file.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrel {

class ServeConfig {
public:
    // The values of `path` by name. Throws std::runtime_error, naming the file and the
    // line, when it cannot be read, a line is not `name = value`, a name is not one of
    // `names` or is given twice, or a value is empty.
    static std::map<std::string, std::string> read(const std::filesystem::path& path,
                                                   const std::vector<std::string>& names);
};

}  // namespace kestrel
