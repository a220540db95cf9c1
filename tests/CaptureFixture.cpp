/*
 * Gives a test a microphone by running a private PulseAudio server whose source is a named pipe.
 * The constructor decodes the signal to 16-bit stereo, starts the server, opens the pipe,
 * redirects the PulseAudio and ALSA settings in this process's environment, and last starts the
 * feeding thread. That thread paces the samples by the steady clock and stops when the atomic flag
 * is set. The destructor undoes this in an order that matters: thread, pipe, server, then the
 * environment.
 */
#include "tests/CaptureFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace kestrel::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFeedPause = std::chrono::milliseconds(5);
constexpr auto kServerStartLimit = std::chrono::seconds(10);
// At 44100 Hz this is 2205 frames, or 8820 bytes of 16-bit stereo.
constexpr double kMaxBacklogSeconds = 0.05;  // what waits in the pipe while nobody records
constexpr size_t kAtomicWrite = 4096;        // PIPE_BUF: all or nothing on a pipe

std::string configString(const std::filesystem::path& path) {
    std::string text = "\"";
    for (char c : path.string()) {
        // Quotes and backslashes would end or alter the quoted string in ALSA's configuration, so
        // a"b is written as "a\"b".
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

// A successful connection shows that something is listening, which the mere presence of the
// socket's path does not.
bool socketAnswers(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path is always
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

}  // namespace

CaptureFixture::CaptureFixture(const std::filesystem::path& signal) {
    if (!signal.empty()) {
        const std::filesystem::path raw = dir / "signal.raw";
        const std::string command = "sox -q " + quoted(signal.string()) + " -t raw -e signed -b 16 -L -r " +
                                    std::to_string(kRate) + " -c " + std::to_string(kChannels) + " " +
                                    quoted(raw.string()) + " 2>/dev/null";
        if (runCommand(command) != 0) throw std::runtime_error("CaptureFixture: sox could not read " + signal.string());
        std::ifstream in(raw, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Keeps whole frames only: 10 bytes give 10 / 4 * 2 = 4 samples, and the 2 odd bytes are
        // dropped. A partial frame would swap the channels each time the signal loops.
        signalSamples.resize(bytes.size() / (2 * kChannels) * kChannels);
        std::memcpy(signalSamples.data(), bytes.data(), signalSamples.size() * 2);
    }
    // One second of silence. The buffer must not be empty, because feed() takes positions modulo
    // its size.
    if (signalSamples.empty()) signalSamples.assign(size_t(kRate) * kChannels, 0);

    // A failed start throws before any variable has been changed. That matters because the
    // destructor does not run for an object whose constructor threw.
    startServer();
    const std::filesystem::path client = dir / "client";
    std::filesystem::create_directories(client);
    // Keeps the client library from starting a server of its own when it cannot reach this one.
    std::ofstream(client / "client.conf") << "autospawn = no\n";
    setVariable("PULSE_CLIENTCONFIG", (client / "client.conf").string());
    setVariable("PULSE_COOKIE", (client / "cookie").string());
    setVariable("PULSE_RUNTIME_PATH", client.string());
    setVariable("PULSE_STATE_PATH", client.string());
    const std::filesystem::path socketPath = dir / "pulse" / "native";
    pointAlsaAt("pcm.!default { type pulse server " + configString("unix:" + socketPath.string()) + " }\n" +
                "ctl.!default { type pulse server " + configString("unix:" + socketPath.string()) + " }\n");
    // Started last, since the thread uses the samples and the pipe without a lock; neither changes
    // until it has been joined.
    feeder = std::thread([this] { feed(); });
}

// No server, pipe or thread exists in this form. Their members keep their defaults, so the
// destructor only restores the environment.
CaptureFixture::CaptureFixture(NoDevice) {
    pointAlsaAt(
        "pcm.!default { type hw card \"kestrel_absent\" }\n"
        "ctl.!default { type hw card \"kestrel_absent\" }\n");
}

CaptureFixture::~CaptureFixture() {
    stopping.store(true);
    // Join first: the thread must not write to a closed descriptor, nor to a pipe whose reader has
    // gone, which would raise SIGPIPE.
    if (feeder.joinable()) feeder.join();
    if (pipeFd >= 0) close(pipeFd);
    stopServer();
    // Newest first, so that a variable set twice ends with its earliest saved value.
    for (auto saved = savedVariables.rbegin(); saved != savedVariables.rend(); ++saved) {
        if (saved->had) setenv(saved->name.c_str(), saved->value.c_str(), 1);
        else unsetenv(saved->name.c_str());
    }
}

void CaptureFixture::setVariable(const char* name, const std::string& value) {
    Saved saved{name, false, {}};
    // The old text is copied before setenv, which may invalidate the pointer. `had` tells an unset
    // variable from an empty one.
    if (const char* old = std::getenv(name)) {
        saved.had = true;
        saved.value = old;
    }
    savedVariables.push_back(saved);
    setenv(name, value.c_str(), 1);
}

void CaptureFixture::pointAlsaAt(const std::string& configText) {
    config = dir / "asound.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable names it.
    std::ofstream(config) << configText;
    setVariable("ALSA_CONFIG_PATH", config.string());
}

void CaptureFixture::startServer() {
    const std::filesystem::path home = dir / "pulse";
    std::filesystem::create_directories(home);
    const std::filesystem::path socketPath = home / "native";
    const std::filesystem::path pipePath = home / "microphone.fifo";
    const std::filesystem::path script = home / "server.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socketPath.string()
                          << "\nload-module module-pipe-source source_name=kestrel_microphone file="
                          << pipePath.string() << " format=s16le rate=" << kRate << " channels=" << kChannels
                          << "\nset-default-source kestrel_microphone\n";

    // The server keeps every file of its own under the temporary folder.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Drops inherited settings by prefix, so that none competes with the values added below.
        // Others in these groups, such as PULSE_SERVER, are simply absent for the server.
        if (text.rfind("HOME=", 0) == 0 || text.rfind("XDG_", 0) == 0 || text.rfind("PULSE_", 0) == 0) continue;
        environment.push_back(text);
    }
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
        environment.push_back(std::string(name) + "=" + home.string());
    std::vector<char*> envp;
    // These pointers refer into the strings, so `environment` must not change or go away before
    // the spawn; the same holds for `arguments`.
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    // Without daemonizing, the spawned process is the server itself, so its pid serves for waitpid
    // and kill. The idle time of -1 keeps it running with no client connected.
    std::vector<std::string> arguments{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                       "--disable-shm=yes", "--use-pid-file=no", "--realtime=no",
                                       "--high-priority=no", "--log-target=stderr", "-F", script.string()};
    std::vector<char*> argv;
    for (std::string& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);

    const std::string log = (home / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order added, so standard output already leads to the log when standard
    // error is duplicated from it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawnp(&server, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // The pid is unspecified after a failed spawn; -1 marks that there is no process to stop.
        server = -1;
        throw std::runtime_error("CaptureFixture: cannot run pulseaudio (Debian's pulseaudio package)");
    }

    const auto deadline = Clock::now() + kServerStartLimit;
    while (!(socketAnswers(socketPath) && std::filesystem::exists(pipePath))) {
        int status = 0;
        // This call also reaps the process, after which its pid may be reused, so it is forgotten
        // at once.
        if (waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            throw std::runtime_error("CaptureFixture: pulseaudio stopped at start; see " + log);
        }
        if (Clock::now() > deadline) {
            // Must be done here, as the destructor will not run when the constructor throws.
            stopServer();
            throw std::runtime_error("CaptureFixture: pulseaudio did not start; see " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pipe appears before the server opens it for reading; until then a writer's
    // open fails with ENXIO, which a busy machine can show for a while.
    for (;;) {
        // Without O_NONBLOCK this open would block until a reader came, past any deadline. The
        // flag stays in force for the writes in feed(), which then never wait on a full pipe.
        pipeFd = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipeFd >= 0 || errno != ENXIO || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pipeFd < 0) {
        stopServer();
        throw std::runtime_error("CaptureFixture: cannot open the server's pipe");
    }
}

void CaptureFixture::stopServer() {
    // Makes a second call harmless, and keeps kill() from getting 0 or -1, which address whole
    // groups of processes.
    if (server <= 0) return;
    kill(server, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    // Zero means still running. After three seconds SIGKILL follows, and the blocking wait then
    // reaps the process so that no zombie remains.
    while (waitpid(server, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(server, SIGKILL);
            waitpid(server, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server = -1;
}

// The signal goes out no faster than real time since the start, and no more than a
// few milliseconds of it wait in the pipe while nobody records.
void CaptureFixture::feed() {
    const size_t frameBytes = 2 * kChannels;
    const size_t maxBacklog = static_cast<size_t>(kRate * kMaxBacklogSeconds) * frameBytes;
    // A multiple of the 4-byte frame within the atomic limit, so a write never leaves part of a
    // frame in the pipe.
    const size_t chunkLimit = kAtomicWrite - kAtomicWrite % frameBytes;
    const char* const bytes = reinterpret_cast<const char*>(signalSamples.data());
    const size_t totalBytes = signalSamples.size() * 2;
    const auto start = Clock::now();
    size_t accounted = 0;  // bytes of the timeline so far, written or skipped
    size_t position = 0;   // in the looped signal
    while (!stopping.load()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Truncated to whole frames: after 0.0123 s, 542.43 frames become 542, or 2168 bytes.
        const size_t due = static_cast<size_t>(elapsed * kRate) * frameBytes;
        int queued = 0;
        if (ioctl(pipeFd, FIONREAD, &queued) != 0) queued = 0;
        // Compared before subtracting, because the unsigned difference would wrap round to a huge
        // room.
        size_t room = maxBacklog > size_t(queued) ? maxBacklog - size_t(queued) : 0;
        size_t wanted = due - accounted;
        while (wanted > 0 && room >= frameBytes) {
            size_t n = std::min({wanted, room, chunkLimit, totalBytes - position});
            // The room need not be a multiple of a frame: 1002 bytes free allow a write of 1000.
            n -= n % frameBytes;
            if (n == 0) break;
            const ssize_t written = write(pipeFd, bytes + position, n);
            // A full pipe ends this pass; what is left of `wanted` is skipped, not retried.
            if (written <= 0) break;
            // Only written bytes advance the position, so the signal resumes where it stopped. If
            // 100 ms pass unheard, 17640 bytes fall due, at most 8820 go out, and the next write
            // continues directly after them.
            position = (position + size_t(written)) % totalBytes;
            wanted -= size_t(written);
            room -= std::min(room, size_t(written));
        }
        // Time nobody listened to is not made up later in a burst.
        accounted = due;
        std::this_thread::sleep_for(kFeedPause);
    }
}

}  // namespace kestrel::test
