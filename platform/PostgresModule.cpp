/*
 * Loads the module on the first call of either accessor and keeps the outcome, table or error, for
 * the rest of the process.
 */
#include "platform/PostgresModule.h"

#include "platform/ModuleLoader.h"

namespace kestrel {
namespace {

const ModuleLoader::Loaded& module() {
    // Initialisation of a local static runs once, even when several threads arrive together.
    static const ModuleLoader::Loaded loaded = ModuleLoader::load(
        PostgresModule::kFileName, PostgresModule::kEntryPoint, kPostgresModuleVersion, "the PostgreSQL module");
    return loaded;
}

}  // namespace

const PostgresModuleApi* PostgresModule::api() { return static_cast<const PostgresModuleApi*>(module().table); }

std::string PostgresModule::loadError() { return module().error; }

}  // namespace kestrel
