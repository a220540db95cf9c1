/*
 * Chooses the storage behind a catalog from its location text, so that callers hold only the
 * Catalog interface.
 */
#include "service/Catalog.h"

#include "platform/Folders.h"
#include "platform/PgConnection.h"
#include "service/PostgresCatalog.h"
#include "service/SqliteCatalog.h"

namespace kestrel {

std::filesystem::path defaultCatalogPath() { return Folders::dataHome() / "catalog.sqlite"; }

std::unique_ptr<Catalog> openCatalog(const std::filesystem::path& path) {
    return std::make_unique<SqliteCatalog>(path);
}

std::unique_ptr<Catalog> openCatalogToRead(const std::filesystem::path& path) {
    return std::make_unique<SqliteCatalog>(path, SqliteCatalog::Access::Read);
}

std::unique_ptr<Catalog> openCatalogAt(const std::string& location, bool toRead) {
    // Tested first, since any other text is taken as a file path. `toRead` plays no part on this
    // branch.
    if (PostgresCatalog::isLocation(location)) return PostgresCatalog::open(location);
    const std::filesystem::path path = location.empty() ? defaultCatalogPath() : std::filesystem::path(location);
    return toRead ? openCatalogToRead(path) : openCatalog(path);
}

std::string catalogName(const std::string& location) {
    // Shows the default file's full path instead of an empty name.
    if (location.empty()) return defaultCatalogPath().string();
    return PostgresCatalog::isLocation(location) ? PgConnection::masked(location) : location;
}

}  // namespace kestrel
