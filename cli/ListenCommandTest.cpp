/*
 * Runs the built binary's listen command end to end against a loopback web service, then checks
 * its exit status, printed answer, log, recording and requests. The fixture owns the sandbox, the
 * output paths and the server, and tests steer the server's answers through atomics because its
 * handler runs while the test waits for the child. listen() starts the command through a shell
 * with both outputs in files, while onTerminal() gives it a pseudo-terminal so that the live meter
 * appears. A test puts the capture and the answers in place first, since the child meets them as
 * soon as it starts.
 */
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

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/AudioFileDecoder.h"
#include "tests/AudioFixtures.h"
#include "tests/CaptureFixture.h"
#include "tests/Fixtures.h"
#include "tests/LoopbackHttpServer.h"

// POSIX leaves this declaration to the program. The Ctrl-C test hands it to posix_spawn so that
// the child gets this process's environment.
extern char** environ;

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::CaptureFixture;
using test::LoopbackHttpServer;
namespace fs = std::filesystem;

constexpr const char* kKey = "LISTENTESTKEY0123";

// A file that does not exist reads as "". The Ctrl-C test relies on this, as it may look at the
// log before the child has created it.
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Newlines at the end are dropped first, or the last line would be empty: "a\nb\n" becomes "a\nb"
// and gives "b". Text without a newline comes back whole.
std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// Length from the sample count at 11025 Hz, so 27562 samples are about 2.5 s. The -1 of a failed
// decode lies outside the range of each EXPECT_NEAR on a duration.
double secondsOf(const fs::path& path) {
    std::vector<float> pcm;
    if (!decodeFileToMono(path, pcm, 11025 * 60)) return -1;
    return pcm.size() / 11025.0;
}

class ListenCommandTest : public ::testing::Test {
protected:
    // Declared before the paths, whose initialisers call sandbox.root(). In the same way the
    // atomics stand before `service`: its handler uses them, and members are destroyed in reverse
    // order, so the server goes first.
    test::XdgSandbox sandbox;
    fs::path out = sandbox.root() / "out.txt";
    fs::path err = sandbox.root() / "err.txt";
    fs::path recording = sandbox.root() / "data" / "kestrel" / "Documents" / "output.caf";
    std::atomic<bool> answerSong{true};
    std::atomic<int> songFromRequest{1};  // the requests before it get "no match"
    std::atomic<int> answerDelayMs{0};
    std::atomic<bool> serviceFails{false};
    std::atomic<int> handled{0}, busy{0}, mostBusy{0};
    LoopbackHttpServer service{[this](httplib::Server& routes) {
        routes.Get("/api/v4/song/identify", [this](const httplib::Request&, httplib::Response& answer) {
            // Counts from 1, so with songFromRequest at 2 the first request gets an empty song
            // list and the second gets the song.
            const int number = ++handled;
            const int nowBusy = ++busy;
            // Raises mostBusy to nowBusy unless it is already as high. A failed exchange reloads
            // `most` with the current value, so the condition is tested again and a higher count
            // from another thread is not overwritten.
            for (int most = mostBusy; nowBusy > most && !mostBusy.compare_exchange_weak(most, nowBusy);) {
            }
            // The delay lies between ++busy and --busy, so a request that arrives during it sees a
            // count of 2 or more.
            std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs.load()));
            --busy;
            // Failure is checked before the song, so serviceFails wins whatever answerSong says.
            if (serviceFails) {
                answer.status = 500;
                answer.set_content(R"({"response": {"status": {"code": 5, "message": "broken"}}})", "application/json");
                return;
            }
            const bool song = answerSong && number >= songFromRequest;
            answer.set_content(song ? R"({"response": {"songs": [{"title": "Heard", "artist_name": "Mic"}]}})"
                                    : R"({"response": {"songs": []}})",
                               "application/json");
        });
    }};

    // Child processes inherit this environment; a host or key set in the developer's shell must
    // not reach them.
    void SetUp() override {
        unsetenv("KESTREL_SERVICE_HOST");
        unsetenv("KESTREL_API_KEY");
    }

    // Starts with a space because it is appended straight to other arguments.
    std::string withService() const { return " --host " + service.hostPort() + " --api-key " + kKey; }

    // Each call truncates both output files, so they hold the latest run only.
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
        // Six is the length of "&code=". The code is the last parameter, so the rest of the target
        // is the code, and "" means that a query came with an empty one.
        return at == std::string::npos ? "(no code)" : target.substr(at + 6);
    }

    // Runs kestrel with standard error on a terminal and standard output into `out`;
    // what the terminal showed, and the exit status (-1 when ended by a signal).
    std::string onTerminal(std::vector<std::string> arguments, int& exitStatus) {
        arguments.insert(arguments.begin(), KESTREL_EXE);
        // Everything the child needs is made before the fork: it only opens and execs.
        std::vector<char*> argv;
        // These pointers lead into the strings of `arguments`, which must not change or grow from
        // here until the exec.
        for (std::string& text : arguments) argv.push_back(text.data());
        argv.push_back(nullptr);
        int terminal = -1;
        // The child gets a new session with the terminal's other end as its standard streams; the
        // parent keeps `terminal` to read what is shown.
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child < 0) return exitStatus = -1, "";
        if (child == 0) {
            // Only standard error stays on the terminal; the status goes to a file.
            const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(file, STDOUT_FILENO);
            execv(KESTREL_EXE, argv.data());
            _exit(127);
        }
        std::string screen;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{terminal, POLLIN, 0};
            // Waits at most 100 ms at a time, so the deadline is checked even when the child
            // writes nothing.
            if (poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            // On Linux, reading this end fails with EIO once the child's side is closed, so an
            // error is the normal end here.
            if (got <= 0) break;  // the child has gone
            screen.append(buffer, size_t(got));
        }
        // Closing this end hangs up the terminal, which sends SIGHUP to a child still running at
        // the deadline, before the wait below.
        close(terminal);
        int status = 0;
        waitpid(child, &status, 0);
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return screen;
    }

    fs::path music() const {
        const fs::path file = sandbox.root() / "music.wav";
        test::writeFloatWav(file, 44100, 1, test::musicLike(44100 * 4, 44100));
        return file;
    }
};

TEST_F(ListenCommandTest, RecordsForTheGivenSecondsThenIdentifiesTheRecording) {
    // The 2.5 s stay below the 5 s at which the first request during a recording is due, so the
    // code sent last must be that of the finished file.
    CaptureFixture capture(music());
    EXPECT_EQ(listen("--seconds 2.5" + withService()), 0) << readFile(err);
    EXPECT_EQ(lastLine(readFile(out)), "Mic - Heard");
    EXPECT_NEAR(secondsOf(recording), 2.5, 0.3);
    EXPECT_EQ(sentCode(), codegenForFile(recording.string()));
    // Without this, the comparison above would also hold if both codes were empty.
    EXPECT_NE(sentCode(), "");
    const std::string log = readFile(err);
    for (const char* text : {"] startRecording\n", "] recording\n", "] stopRecording\n", "] stopped\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_EQ(log.find("\r"), std::string::npos) << "no meter without a terminal";
}

TEST_F(ListenCommandTest, OnATerminalTheSecondsLeftAndTheLevelAreShownThenCleared) {
    CaptureFixture capture(music());
    int status = -1;
    const std::string screen =
        onTerminal({"listen", "--once", "--seconds", "2", "--host", service.hostPort(), "--api-key", kKey}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lastLine(readFile(out)), "Mic - Heard");
    EXPECT_NE(screen.find("recording    2 s left  ["), std::string::npos) << screen;
    EXPECT_NE(screen.find("recording    1 s left  [#"), std::string::npos) << "a level above silence";
    // The search for the clearing sequence starts at the last meter drawn; "\r\033[K" returns to
    // the first column and erases to the end of the line.
    const size_t lastMeter = screen.rfind("s left");
    ASSERT_NE(lastMeter, std::string::npos);
    EXPECT_NE(screen.find("\r\033[K", lastMeter), std::string::npos) << "the meter line is cleared at the end";
    EXPECT_EQ(service.requests().size(), 1u) << "--once asks once";
}

// The log's "Doing codegen on N samples..." before each "asking with": how much of the
// recording each request was made of.
std::vector<int> samplesAsked(const std::string& log) {
    // A codegen line sets `samples` and the next "asking with" line records it: "] Doing codegen
    // on 55125 samples..." followed by a request adds 55125, which is 5 s. The texts are searched
    // for anywhere in a line because meter output can share the line with the log.
    std::vector<int> asked;
    int samples = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (const size_t at = line.find("] Doing codegen on "); at != std::string::npos)
            samples = std::stoi(line.substr(at + 19));
        else if (line.find("] asking with ") != std::string::npos)
            asked.push_back(samples);
    }
    return asked;
}

// The code string of the recording's first `samples` (at 11025 Hz) as a file of just
// that much would give it: the CAF cut after the matching number of 44.1 kHz frames.
std::vector<std::string> codesOfOpening(const fs::path& recording, int samples, const fs::path& scratch) {
    const std::string bytes = readFile(recording);
    // The CAF data chunk opens with this four-byte tag and an eight-byte size, hence the 12 added
    // below; each frame is counted as 4 bytes.
    const size_t data = bytes.find("data");
    std::vector<std::string> codes;
    if (data == std::string::npos) return codes;
    // Four frames give one sample; the resampler may round either way.
    for (int frames = samples * 4 - 4; frames <= samples * 4 + 4; ++frames) {
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before codegenForFile opens it. For 55125 samples the cuts run from 220496 to 220504
        // frames, nine candidates in all.
        std::ofstream(scratch, std::ios::binary) << bytes.substr(0, data + 12 + size_t(frames) * 4);
        codes.push_back(codegenForFile(scratch.string()));
    }
    return codes;
}

TEST_F(ListenCommandTest, AsksWithTheRecordingSoFarAndStopsAtTheFirstSong) {
    CaptureFixture capture(music());
    // The request at about 5 s finds nothing and the one at about 7 s gets the song, far short of
    // the 30 s limit.
    songFromRequest = 2;
    int status = -1;
    const std::string screen = onTerminal(
        {"listen", "--json", "--seconds", "30", "--host", service.hostPort(), "--api-key", kKey}, status);
    EXPECT_EQ(status, 0);
    const auto answer = nlohmann::json::parse(lastLine(readFile(out)), nullptr, false);
    EXPECT_EQ(answer.value("status", ""), "Mic - Heard") << readFile(out);
    EXPECT_EQ(answer.value("requests", 0), 2);
    EXPECT_NEAR(answer.value("seconds_heard", 0.0), 7.0, 0.5) << "from 5 s on, every 2 s";
    EXPECT_LT(secondsOf(recording), 8.5) << "the recording stops at the answer";

    // Each request is exactly the identify request for the recording as it was then.
    const auto requests = service.requests();
    const std::vector<int> asked = samplesAsked(screen);
    ASSERT_EQ(requests.size(), 2u);
    // Must hold before the loop, which uses asked[i] for each request.
    ASSERT_EQ(asked.size(), 2u) << screen;
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string& target = requests[i].target;
        const std::string code = target.substr(target.find("&code=") + 6);
        // The code is put back in as received, so this pins the path, the key, the version and the
        // parameter order; the code itself is checked against the candidates below.
        EXPECT_EQ(target, "/api/v4/song/identify?api_key=" + std::string(kKey) + "&version=4.11&code=" + code);
        const auto opening = codesOfOpening(recording, asked[i], sandbox.root() / "cut.caf");
        EXPECT_NE(std::find(opening.begin(), opening.end(), code), opening.end()) << "request " << i;
    }
    EXPECT_NEAR(asked[0] / 11025.0, 5.0, 0.5);

    EXPECT_NE(screen.find("listening...    0 s heard  ["), std::string::npos) << screen;
    EXPECT_NE(screen.find("listening...    3 s heard  [#"), std::string::npos) << "a level above silence";
    const size_t lastMeter = screen.rfind("s heard  [");
    ASSERT_NE(lastMeter, std::string::npos);
    EXPECT_NE(screen.find("\r\033[K", lastMeter), std::string::npos) << "the meter line is cleared at the end";
}

// The capture goes on whatever the service does: the recording is as long as asked,
// nothing of it is lost, and never two requests at once.
TEST_F(ListenCommandTest, ASlowOrFailingServiceNeverStallsTheCapture) {
    struct Case {
        const char* name;
        int delayMs;
        bool fails;
        int exitStatus;
        const char* status;
    };
    for (const Case& c : {Case{"slow", 2500, false, 1, "no match"}, Case{"failing", 0, true, 2, "some error"}}) {
        // Made anew in each case, so both recordings start with a fresh capture.
        CaptureFixture capture(music());
        answerSong = false;
        answerDelayMs = c.delayMs;
        serviceFails = c.fails;
        // Both cases share one fixture, so the counters start over; `busy` returns to 0 by itself.
        handled = 0;
        mostBusy = 0;
        EXPECT_EQ(listen("--seconds 6" + withService()), c.exitStatus) << c.name;
        EXPECT_EQ(lastLine(readFile(out)), c.status) << c.name;
        EXPECT_NEAR(secondsOf(recording), 6.0, 0.3) << c.name;
        const std::string log = readFile(err);
        EXPECT_EQ(log.find("the recording lost"), std::string::npos) << c.name;
        // In the slow case a request made at about 5 s is answered at about 7.5 s, after the 6 s
        // recording has ended. The final request must wait for that answer, or two would overlap.
        EXPECT_EQ(mostBusy.load(), 1) << c.name;
        EXPECT_GE(handled.load(), 2) << c.name << ": asked while recording, then with the whole recording";
    }
}

TEST_F(ListenCommandTest, CtrlCEndsTheRecordingEarlyAndTheIdentificationGoesOn) {
    CaptureFixture capture(music());
    answerSong = false;
    // Spawned directly rather than through listen()'s shell, so that `child` is kestrel's own
    // process and the signal goes to it.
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
    // Counted from the "recording" log line, this pause sets the length of 1.5 s expected below.
    std::this_thread::sleep_for(1500ms);
    const auto interrupted = std::chrono::steady_clock::now();
    kill(child, SIGINT);
    int status = 0;
    // WNOHANG returns 0 while the child runs, which lets the loop give up after 15 s. The child is
    // then killed and reaped before FAIL leaves the test.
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
    // "" rather than "(none)": a request did arrive, with an empty code.
    EXPECT_EQ(sentCode(), "");
}

TEST_F(ListenCommandTest, BadArgumentsAndSettingsAreRefusedBeforeAnyRecording) {
    CaptureFixture capture;
    // The short key comes last on purpose of the check after the loop: err.txt holds just the last
    // run, the one whose output could contain "short".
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
