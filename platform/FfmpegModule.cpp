/*
 * Loads the FFmpeg module on first use and hands out its function table or the load error.
 */
#include "platform/FfmpegModule.h"

#include "platform/Log.h"
#include "platform/ModuleLoader.h"

namespace kestrel {
namespace {

const ModuleLoader::Loaded& module() {
    // A static local is initialised once even when several threads call, so a failed load is
    // logged once and not retried.
    static const ModuleLoader::Loaded loaded = [] {
        ModuleLoader::Loaded result = ModuleLoader::load(FfmpegModule::kFileName, FfmpegModule::kEntryPoint,
                                                         kFfmpegModuleVersion, "the FFmpeg module");
        if (!result.table) Log::line("%s", result.error.c_str());
        return result;
    }();
    return loaded;
}

}  // namespace

const FfmpegModuleApi* FfmpegModule::api() { return static_cast<const FfmpegModuleApi*>(module().table); }

std::string FfmpegModule::loadError() { return module().error; }

}  // namespace kestrel
