#include "platform/ModuleLoader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

namespace kestrel {
namespace {

using EntryPoint = const void* (*)();

const void* checked(EntryPoint entry, uint32_t version, const std::string& where, std::string& error) {
    const void* table = entry();
    // Every table starts with its version.
    if (!table || *static_cast<const uint32_t*>(table) != version) {
        error = where + " is of another version of kestrel";
        return nullptr;
    }
    return table;
}

}  // namespace

ModuleLoader::Loaded ModuleLoader::load(const char* fileName, const char* entryPoint, uint32_t version,
                                        const std::string& what) {
    Loaded loaded;
    // Linked into the program (a static build, a test): nothing to open.
    if (auto entry = reinterpret_cast<EntryPoint>(::dlsym(RTLD_DEFAULT, entryPoint))) {
        loaded.table = checked(entry, version, "the linked " + what.substr(what.find(' ') + 1), loaded.error);
        return loaded;
    }
    std::string tried;
    for (const std::filesystem::path& folder : searchFolders()) {
        const std::filesystem::path file = folder / fileName;
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(file, ignored)) {
            tried += (tried.empty() ? "" : ", ") + file.string();
            continue;
        }
        // Local, so that the module's many libraries never shadow the program's symbols.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            loaded.error = "cannot load " + file.string() + ": " + (why ? why : "unknown error");
            return loaded;
        }
        auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, entryPoint));
        if (!entry) {
            loaded.error = file.string() + " is not " + what + " of kestrel";
            ::dlclose(handle);
            return loaded;
        }
        // Never closed: objects the module made may outlive any one caller.
        loaded.table = checked(entry, version, file.string(), loaded.error);
        return loaded;
    }
    loaded.error = what + " " + fileName + " is missing (looked for " + tried +
                   "; set KESTREL_MODULE_DIR to its folder)";
    return loaded;
}

std::vector<std::filesystem::path> ModuleLoader::searchFolders() {
    std::vector<std::filesystem::path> folders;
    // The user's choice stands alone, so that it cannot be bypassed by a stale build.
    if (const char* chosen = std::getenv("KESTREL_MODULE_DIR"); chosen && *chosen) {
        folders.emplace_back(chosen);
        return folders;
    }
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) folders.push_back((executable.parent_path() / KESTREL_MODULE_RELATIVE_DIR).lexically_normal());
    folders.emplace_back(KESTREL_MODULE_BUILD_DIR);
    return folders;
}

}  // namespace kestrel
