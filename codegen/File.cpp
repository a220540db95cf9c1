/*
 * Tests a path with access(), which follows symbolic links, so a dangling link counts as absent.
 */
#include "codegen/File.h"

#include <unistd.h>

namespace kestrel {

bool File::Exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace kestrel
