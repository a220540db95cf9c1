#include "tests/Fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrel::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _Path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_Path, ignored);
}

namespace {
const char* const kSandboxed[3] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
}

XdgSandbox::XdgSandbox() {
    for (int i = 0; i < 3; ++i) {
        const char* value = std::getenv(kSandboxed[i]);
        _Had[i] = value != nullptr;
        if (value) _Saved[i] = value;
    }
    setenv("HOME", _Dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (_Dir.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (_Dir.path() / "config").c_str(), 1);
}

XdgSandbox::~XdgSandbox() {
    for (int i = 0; i < 3; ++i) {
        if (_Had[i]) setenv(kSandboxed[i], _Saved[i].c_str(), 1);
        else unsetenv(kSandboxed[i]);
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int runCommand(const std::string& command) {
    // Tools such as lame drop tag text they cannot convert in the C locale, which is what
    // a bare system or container gives; C.UTF-8 is always there on Debian.
    const std::string inUtf8 = "LC_ALL=C.UTF-8; export LC_ALL; " + command;
    const int status = std::system(inUtf8.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        if (c == '\'') result += "'\\''";
        else result += c;
    }
    return result + "'";
}

void makeMusic(const std::filesystem::path& path, double seconds, const std::string& soxOptions) {
    // Plucked chords over a pulsing bass give clear onsets in several bands; -R makes
    // sox seed its noise the same way every time, so fixtures do not vary between runs.
    const std::string length = std::to_string(seconds);
    const std::string command =
        "sox -R -q -n -r 44100 -c 1 -b 16 " + soxOptions + " " + quoted(path.string()) +
        " synth " + length + " pluck C3 pluck E4 pluck G4 pluck C5 synth " + length +
        " sine fmod 2:6 tremolo 4 80 remix - norm -3 2>/dev/null";
    if (runCommand(command) != 0) throw std::runtime_error("sox could not make " + path.string());
}

}  // namespace kestrel::test
