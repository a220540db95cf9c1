// Plays one audio file into the test suite's capture path (a private audio server whose
// microphone hears the file at real-time pace) while `kestrel listen --json` listens,
// and prints one JSON line: listen's answer, the catalog id the service named (from the
// log), the wall time and whether the recording lost frames. Each run has its own data
// folder, so that several may run side by side.
//
//     kestrel-listen-play KESTREL HOST:PORT API_KEY AUDIO_FILE [LISTEN OPTIONS...]
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/CaptureFixture.h"
#include "tests/Fixtures.h"

namespace {

using Json = nlohmann::json;

std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// The id of the song in the last answer of the service the log shows, or null.
Json namedId(const std::string& log) {
    Json id;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("] {\"response\"");
        if (at == std::string::npos) continue;
        const Json answer = Json::parse(line.substr(at + 2), nullptr, false);
        if (answer.is_discarded()) continue;
        const Json songs = answer["response"].value("songs", Json::array());
        id = songs.empty() ? Json() : songs[0].value("id", Json());
    }
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: kestrel-listen-play KESTREL HOST:PORT API_KEY AUDIO_FILE [LISTEN OPTIONS...]\n";
        return 2;
    }
    using namespace kestrel::test;
    XdgSandbox sandbox;
    const auto out = sandbox.root() / "out.txt";
    const auto err = sandbox.root() / "err.txt";
    std::string command = quoted(argv[1]);
    command += " listen --json";
    for (const char* option : {static_cast<const char*>("--host"), static_cast<const char*>(argv[2]), "--api-key",
                               static_cast<const char*>(argv[3])})
        command.append(" ").append(quoted(option));
    for (int i = 5; i < argc; ++i) command.append(" ").append(quoted(argv[i]));
    command += " </dev/null >" + quoted(out.string()) + " 2>" + quoted(err.string());

    Json result;
    try {
        CaptureFixture capture(argv[4]);
        const auto start = std::chrono::steady_clock::now();
        result["exit"] = runCommand(command);
        result["wall"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (const std::exception& failure) {
        std::cout << Json{{"file", argv[4]}, {"error", failure.what()}}.dump() << std::endl;
        return 1;
    }
    const std::string log = readFile(err);
    const Json answer = Json::parse(lastLine(readFile(out)), nullptr, false);
    if (answer.is_object()) result.update(answer);
    result["file"] = argv[4];
    result["id"] = namedId(log);
    result["lost"] = log.find("the recording lost") != std::string::npos;
    std::cout << result.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    return 0;
}
