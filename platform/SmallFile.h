#pragma once
// Reads a small file of settings or keys whole: only a regular file (a FIFO would block,
// a device might never end) and only up to a cap, so that no such file can hold the
// program up or fill its memory.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel {

class SmallFile {
public:
    // The file's bytes; nothing when it cannot be read, with why in `problem` ("is not a
    // regular file", "is larger than 65536 bytes", the system's reason). `missing` tells
    // a file that is not there from one that cannot be read.
    static std::optional<std::string> read(const std::filesystem::path& path, size_t maxBytes, std::string& problem,
                                           bool* missing = nullptr);
};

}  // namespace kestrel
