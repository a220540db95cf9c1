#pragma once
// The kestrel program run as a user runs it, for the tests of the command line: its exit
// status and what it wrote. Header-only: KESTREL_EXE is the test target's own definition.
#include <filesystem>
#include <string>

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

}  // namespace kestrel::test
