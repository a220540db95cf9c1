/*
 * Both accessors read one stored load result, so the table and the error text always come from the
 * same attempt.
 */
#include "platform/HttpModule.h"

#include "platform/Log.h"
#include "platform/ModuleLoader.h"

namespace kestrel {
namespace {

const ModuleLoader::Loaded& module() {
    static const ModuleLoader::Loaded loaded = [] {
        ModuleLoader::Loaded result = ModuleLoader::load(HttpModule::kFileName, HttpModule::kEntryPoint,
                                                         kHttpModuleVersion, "the HTTP module");
        // Runs only in the static's initialiser, so a failure is logged once and not retried.
        if (!result.table) Log::line("%s", result.error.c_str());
        return result;
    }();
    return loaded;
}

}  // namespace

// The cast from void cannot notice a changed HttpModuleApi layout.
const HttpModuleApi* HttpModule::api() { return static_cast<const HttpModuleApi*>(module().table); }

std::string HttpModule::loadError() { return module().error; }

}  // namespace kestrel
