#pragma once
// Finds and opens a shared module of ours (libkestrel-*.so) and hands out its table of
// functions, whose first field is its version. The heavy libraries a module links load
// with it, not at the program's start.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel {

class ModuleLoader {
public:
    struct Loaded {
        const void* table = nullptr;  // null when it could not be loaded
        std::string error;            // then why, in words for the user
    };

    // `what` names the module in messages ("the FFmpeg module"). A module linked into the
    // program is found first; it stays loaded for the life of the process.
    static Loaded load(const char* fileName, const char* entryPoint, uint32_t version, const std::string& what);

    // The folders searched: $KESTREL_MODULE_DIR alone when it is set, else the
    // installed library folder relative to the executable, then the build tree's.
    static std::vector<std::filesystem::path> searchFolders();
};

}  // namespace kestrel
