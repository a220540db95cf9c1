#include "platform/FfmpegModule.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/Log.h"

namespace kestrel {
namespace {

struct LoadedModule {
    const FfmpegModuleApi* api = nullptr;
    std::string error;
};

using EntryPoint = const FfmpegModuleApi* (*)();

const FfmpegModuleApi* checked(EntryPoint entry, const std::string& where, std::string& error) {
    const FfmpegModuleApi* api = entry();
    if (!api || api->version != kFfmpegModuleVersion) {
        error = where + " is of another version of kestrel";
        return nullptr;
    }
    return api;
}

LoadedModule load() {
    LoadedModule loaded;
    // Linked into the program (a static build, a test): nothing to open.
    if (auto entry = reinterpret_cast<EntryPoint>(::dlsym(RTLD_DEFAULT, FfmpegModule::kEntryPoint))) {
        loaded.api = checked(entry, "the linked FFmpeg module", loaded.error);
        return loaded;
    }
    std::string tried;
    for (const std::filesystem::path& folder : FfmpegModule::searchFolders()) {
        const std::filesystem::path file = folder / FfmpegModule::kFileName;
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(file, ignored)) {
            tried += (tried.empty() ? "" : ", ") + file.string();
            continue;
        }
        // Local, so that FFmpeg's many symbols never shadow or clash with the program's.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            loaded.error = "cannot load " + file.string() + ": " + (why ? why : "unknown error");
            return loaded;
        }
        auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, FfmpegModule::kEntryPoint));
        if (!entry) {
            loaded.error = file.string() + " is not kestrel's FFmpeg module";
            ::dlclose(handle);
            return loaded;
        }
        // The module stays loaded for the life of the process: objects it made may
        // outlive any one caller.
        loaded.api = checked(entry, file.string(), loaded.error);
        return loaded;
    }
    loaded.error = std::string("the FFmpeg module ") + FfmpegModule::kFileName + " is missing (looked for " +
                   tried + "; set KESTREL_MODULE_DIR to its folder)";
    return loaded;
}

const LoadedModule& module() {
    static const LoadedModule loaded = [] {
        LoadedModule result = load();
        if (!result.api) Log::line("%s", result.error.c_str());
        return result;
    }();
    return loaded;
}

}  // namespace

const FfmpegModuleApi* FfmpegModule::api() { return module().api; }

std::string FfmpegModule::loadError() { return module().error; }

std::vector<std::filesystem::path> FfmpegModule::searchFolders() {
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
