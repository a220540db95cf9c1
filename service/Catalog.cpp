#include "service/Catalog.h"

#include "platform/Folders.h"
#include "service/SqliteCatalog.h"

namespace kestrel {

std::filesystem::path defaultCatalogPath() { return Folders::dataHome() / "catalog.sqlite"; }

std::unique_ptr<Catalog> openCatalog(const std::filesystem::path& path) {
    return std::make_unique<SqliteCatalog>(path);
}

std::unique_ptr<Catalog> openCatalogToRead(const std::filesystem::path& path) {
    return std::make_unique<SqliteCatalog>(path, SqliteCatalog::Access::Read);
}

}  // namespace kestrel
