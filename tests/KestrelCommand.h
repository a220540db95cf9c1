#pragma once
// The kestrel program run as a user runs it, for the tests of the command line: its exit
// status and what it wrote. Header-only: KESTREL_EXE is the test target's own definition.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "tests/Fixtures.h"

namespace kestrel::test {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// `kestrel ARGUMENTS` with its output in files in `dir`, standard input empty, after the
// shell words `environment` (variables, or a command such as env that runs it).
inline Outcome kestrel(const std::filesystem::path& dir, const std::string& arguments,
                       const std::string& environment = "") {
    const auto out = dir / "out.txt", err = dir / "err.txt";
    const int status = runCommand(environment + " " + quoted(KESTREL_EXE) + " " + arguments + " >" + quoted(out.string()) +
                                  " 2>" + quoted(err.string()) + " </dev/null");
    return {status, readFile(out), readFile(err)};
}

// `kestrel ingest -j 1 --catalog CATALOG MUSIC`, its standard output in `out`, killed
// (SIGKILL) once it has written `lines` lines, while later songs are being written.
struct KilledIngest {
    bool killed;      // false: it ended (or 60 s went by) before it could be killed
    size_t reported;  // songs it reported as added
};

inline KilledIngest killIngestAfter(const std::string& catalog, const std::filesystem::path& music,
                                    const std::filesystem::path& out, size_t lines) {
    const pid_t child = fork();
    if (child < 0) return {false, 0};
    if (child == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        setvbuf(stdout, nullptr, _IONBF, 0);
        execl(KESTREL_EXE, KESTREL_EXE, "ingest", "-j", "1", "--catalog", catalog.c_str(), music.c_str(), nullptr);
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::string text = readFile(out);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    size_t reported = 0;
    std::istringstream written(readFile(out));
    for (std::string line; std::getline(written, line);) reported += line.rfind("added ", 0) == 0;
    return {WIFSIGNALED(status), reported};
}

}  // namespace kestrel::test
