#pragma once
// The SHA-256 of a file's bytes, by which the catalog knows a file it has seen.
#include <filesystem>
#include <string>

namespace kestrel {

class ContentDigest {
public:
    // Lower-case hex; throws std::runtime_error when the file cannot be read.
    static std::string ofFile(const std::filesystem::path& path);
    static std::string ofBytes(const std::string& bytes);
};

}  // namespace kestrel
