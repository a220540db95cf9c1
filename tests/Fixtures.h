#pragma once
// Shared helpers of the test suites: temporary folders, XDG folders pointed at them,
// and audio fixtures made with sox and espeak-ng.
#include <filesystem>
#include <string>

namespace kestrel::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _Path; }
    std::filesystem::path operator/(const std::string& name) const { return _Path / name; }

private:
    std::filesystem::path _Path;
};

// Points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME into a temporary folder for the
// object's life, so that tests never touch the user's files; restores them after.
class XdgSandbox {
public:
    XdgSandbox();
    ~XdgSandbox();
    const std::filesystem::path& root() const { return _Dir.path(); }

private:
    TempDir _Dir;
    std::string _Saved[3];
    bool _Had[3];
};

// Runs a shell command; returns its exit status (-1 when it could not run).
int runCommand(const std::string& command);
// Shell-quotes one argument.
std::string quoted(const std::string& text);
// A whole file's text; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// A music-like signal (chords with note onsets and a beat) of the given length, written
// by sox to `path`; the format follows the extension, extra sox output options may be
// given (e.g. "-r 44100 -c 2").
void makeMusic(const std::filesystem::path& path, double seconds, const std::string& soxOptions = "");

}  // namespace kestrel::test
