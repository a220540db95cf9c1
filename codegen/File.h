#pragma once

namespace kestrel {

class File {
public:
    // True when the path exists; permissions and the kind of file are not looked at.
    static bool Exists(const char* path);
};

}  // namespace kestrel
