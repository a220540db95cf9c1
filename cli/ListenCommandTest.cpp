#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/AudioFileDecoder.h"
#include "tests/AudioFixtures.h"
#include "tests/CaptureFixture.h"
#include "tests/Fixtures.h"
#include "tests/LoopbackHttpServer.h"

extern char** environ;

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::CaptureFixture;
using test::LoopbackHttpServer;
namespace fs = std::filesystem;

constexpr const char* kKey = "LISTENTESTKEY0123";

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

double secondsOf(const fs::path& path) {
    std::vector<float> pcm;
    if (!decodeFileToMono(path, pcm, 11025 * 60)) return -1;
    return pcm.size() / 11025.0;
}

class ListenCommandTest : public ::testing::Test {
protected:
    test::XdgSandbox sandbox;
    fs::path out = sandbox.root() / "out.txt";
    fs::path err = sandbox.root() / "err.txt";
    fs::path recording = sandbox.root() / "data" / "kestrel" / "Documents" / "output.caf";
    std::atomic<bool> answerSong{true};
    LoopbackHttpServer service{[this](httplib::Server& routes) {
        routes.Get("/api/v4/song/identify", [this](const httplib::Request&, httplib::Response& answer) {
            answer.set_content(answerSong ? R"({"response": {"songs": [{"title": "Heard", "artist_name": "Mic"}]}})"
                                          : R"({"response": {"songs": []}})",
                               "application/json");
        });
    }};

    void SetUp() override {
        unsetenv("KESTREL_SERVICE_HOST");
        unsetenv("KESTREL_API_KEY");
    }

    std::string withService() const { return " --host " + service.hostPort() + " --api-key " + kKey; }

    int listen(const std::string& arguments) {
        return test::runCommand(std::string(KESTREL_EXE) + " listen " + arguments + " </dev/null >" +
                                test::quoted(out) + " 2>" + test::quoted(err));
    }

    // The code string the service was sent, or "(none)" when no query came.
    std::string sentCode() const {
        const auto requests = service.requests();
        if (requests.empty()) return "(none)";
        const std::string& target = requests.back().target;
        const size_t at = target.find("&code=");
        return at == std::string::npos ? "(no code)" : target.substr(at + 6);
    }

    fs::path music() const {
        const fs::path file = sandbox.root() / "music.wav";
        test::writeFloatWav(file, 44100, 1, test::musicLike(44100 * 4, 44100));
        return file;
    }
};

TEST_F(ListenCommandTest, RecordsForTheGivenSecondsThenIdentifiesTheRecording) {
    CaptureFixture capture(music());
    EXPECT_EQ(listen("--seconds 2.5" + withService()), 0) << readFile(err);
    EXPECT_EQ(lastLine(readFile(out)), "Mic - Heard");
    EXPECT_NEAR(secondsOf(recording), 2.5, 0.3);
    EXPECT_EQ(sentCode(), codegenForFile(recording.string()));
    EXPECT_NE(sentCode(), "");
    const std::string log = readFile(err);
    for (const char* text : {"] startRecording\n", "] recording\n", "] stopRecording\n", "] stopped\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_EQ(log.find("\r"), std::string::npos) << "no meter without a terminal";
}

TEST_F(ListenCommandTest, OnATerminalTheSecondsLeftAndTheLevelAreShownThenCleared) {
    CaptureFixture capture(music());
    // Everything the child needs is made before the fork: it only opens and execs.
    const std::string host = service.hostPort();
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only standard error stays on the terminal; the status goes to a file.
        const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        execl(KESTREL_EXE, KESTREL_EXE, "listen", "--seconds", "2", "--host", host.c_str(), "--api-key",
              kKey, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;  // the child has gone
        screen.append(buffer, size_t(got));
    }
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lastLine(readFile(out)), "Mic - Heard");
    EXPECT_NE(screen.find("recording    2 s left  ["), std::string::npos) << screen;
    EXPECT_NE(screen.find("recording    1 s left  [#"), std::string::npos) << "a level above silence";
    const size_t lastMeter = screen.rfind("s left");
    ASSERT_NE(lastMeter, std::string::npos);
    EXPECT_NE(screen.find("\r\033[K", lastMeter), std::string::npos) << "the meter line is cleared at the end";
}

TEST_F(ListenCommandTest, CtrlCEndsTheRecordingEarlyAndTheIdentificationGoesOn) {
    CaptureFixture capture(music());
    answerSong = false;
    std::vector<std::string> arguments{KESTREL_EXE, "listen", "--seconds", "60", "--host", service.hostPort(),
                                       "--api-key", kKey};
    std::vector<char*> argv;
    for (std::string& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, KESTREL_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Once the recording runs, an interrupt.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readFile(err).find("] recording\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1500ms);
    const auto interrupted = std::chrono::steady_clock::now();
    kill(child, SIGINT);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - interrupted > 15s) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "kestrel listen did not end after Ctrl-C";
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(lastLine(readFile(out)), "no match");
    EXPECT_NEAR(secondsOf(recording), 1.5, 0.4) << "the recording is complete up to the interrupt";
    EXPECT_EQ(sentCode(), codegenForFile(recording.string()));
}

TEST_F(ListenCommandTest, WithoutACaptureDeviceTheEmptyRecordingIsStillSent) {
    CaptureFixture capture(CaptureFixture::noDevice);
    answerSong = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listen("--seconds 30" + withService()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "no waiting for a recording that did not start";
    EXPECT_EQ(lastLine(readFile(out)), "no match");
    const std::string log = readFile(err);
    const size_t error = log.find("] Error: No capture device is available [dev?])\n");
    ASSERT_NE(error, std::string::npos) << log;
    EXPECT_LT(error, log.find("] recording\n"));
    EXPECT_EQ(sentCode(), "");
}

TEST_F(ListenCommandTest, BadArgumentsAndSettingsAreRefusedBeforeAnyRecording) {
    CaptureFixture capture;
    for (const std::string& arguments : {"--seconds 0" + withService(), "--seconds -3" + withService(),
                                        "--seconds soon" + withService(), std::string("--seconds 2 --host 127.0.0.1:1 --api-key short")}) {
        EXPECT_NE(listen(arguments), 0) << arguments;
        EXPECT_FALSE(fs::exists(recording)) << arguments;
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(readFile(err).find("short"), std::string::npos) << "the key is never echoed";
}

}  // namespace
}  // namespace kestrel
