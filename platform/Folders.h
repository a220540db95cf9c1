#pragma once
// The folders kestrel keeps its files in, after the XDG base directory conventions.
#include <filesystem>

namespace kestrel {

class Folders {
public:
    // $XDG_DATA_HOME/kestrel (default ~/.local/share/kestrel), made on first use and kept
    // readable by the user only (0700), as is Documents.
    static std::filesystem::path dataHome();
    // $XDG_DATA_HOME/kestrel/Documents: "output.caf" and "temp_data" live here.
    static std::filesystem::path documents();
    // $XDG_CONFIG_HOME/kestrel (default ~/.config/kestrel); not created.
    static std::filesystem::path configHome();
    // The user's music library: `xdg-user-dir MUSIC`, default ~/Music; not created.
    static std::filesystem::path music();
    // Whether this user may make and change files in the folder (or the file).
    static bool writable(const std::filesystem::path& path);
};

}  // namespace kestrel
