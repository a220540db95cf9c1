// kestrel serve through the real binary: start, keys, requests, and the stop on a signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/Fixtures.h"
#include "tests/KestrelCommand.h"
#include "tests/NotifySocket.h"
#include "tests/RawHttp.h"
#include "tests/SongSynth.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::quoted;

using test::kestrel;
using test::Outcome;
using test::readFile;

// `kestrel serve` running in the background, its log in a file.
class ServeProcess {
public:
    ServeProcess(const std::filesystem::path& dir, std::vector<std::string> arguments) : log(dir / "serve.log") {
        // The first element becomes argv[0], which by convention names the program; the caller's
        // arguments follow "serve".
        arguments.insert(arguments.begin(), {KESTREL_EXE, "serve"});
        pid = fork();
        if (pid == 0) {
            if (!freopen(log.c_str(), "w", stderr) || !freopen("/dev/null", "r", stdin)) _exit(127);
            std::vector<char*> argv;
            // execv takes an array of writable char pointers ended by a null pointer. They point
            // into the strings of arguments, which stay in place until the new program replaces
            // the process.
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(KESTREL_EXE, argv.data());
            _exit(127);
        }
    }
    ~ServeProcess() {
        // Once port() or stop() has collected the child, its process id may belong to another
        // process, so it must not be signalled again.
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The port from the log line that says the service listens; 0 when it never does.
    uint16_t port(std::chrono::milliseconds timeout = 20s) {
        const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            std::smatch match;
            const std::string text = readFile(log);
            // The log is read before the check for an exit, so a service that listened and then
            // ended still yields its port on this pass.
            if (std::regex_search(text, match, listening)) return static_cast<uint16_t>(std::stoi(match[1]));
            // A service that fails at the start ends the wait at once instead of using up the
            // timeout. The flag records that the child has been collected.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return 0;
            }
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    // The exit status after `signal`, or -1 when the process is still running after `timeout`.
    int stop(int signal, std::chrono::milliseconds timeout = 5s) {
        kill(pid, signal);
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                // Death by a signal is reported as a shell does, 128 plus its number. A service
                // that SIGTERM kills outright gives 143, which a test cannot mistake for the 0 of
                // an orderly exit.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        // The process is still running and not yet collected, so the destructor will kill it.
        return -1;
    }

    std::string logText() const { return readFile(log); }
    void signal(int number) const { kill(pid, number); }

private:
    std::filesystem::path log;
    pid_t pid = -1;
    int status = 0;
    bool exited = false;
};

// Needs XDG_DATA_HOME to be set, since a path cannot be built from a null pointer; call it while a
// sandbox is alive.
std::string keyFile() { return (std::filesystem::path(getenv("XDG_DATA_HOME")) / "kestrel/service/api-keys").string(); }

// Each signal gets a fresh sandbox and service, which is stopped while a client still holds a
// connection open.
TEST(ServeCommand, StopsCleanlyOnSigtermAndSigint) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        test::XdgSandbox sandbox;
        ServeProcess serve(sandbox.root(), {"--listen", "127.0.0.1:0"});
        const uint16_t port = serve.port();
        ASSERT_NE(port, 0) << serve.logText();
        // This connection stays open after its answer. The stop has to close it instead of waiting
        // for the client to leave.
        test::RawHttpConnection idle(port);
        ASSERT_TRUE(idle.sendGet("/health"));
        const auto health = idle.read();
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);

        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(serve.stop(signal), 0) << serve.logText();
        // Tighter than the five seconds stop() allows, so a shutdown that waits for the idle
        // connection to time out fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        EXPECT_TRUE(idle.closedByPeer(1s));
        EXPECT_NE(serve.logText().find("stopped"), std::string::npos) << serve.logText();
    }
}

TEST(ServeCommand, MakesAPrivateKeyFileOnFirstStartAndNeverLogsTheKey) {
    test::XdgSandbox sandbox;
    ServeProcess serve(sandbox.root(), {"--listen", "127.0.0.1:0"});
    const uint16_t port = serve.port();
    ASSERT_NE(port, 0) << serve.logText();

    struct stat info {};
    ASSERT_EQ(stat(keyFile().c_str(), &info), 0);
    // Only the owner may read or write the file, because it holds the keys in plain text.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A second process prints the key while the service runs, so it must read the existing file
    // and not make a new one.
    const Outcome printed = kestrel(sandbox.root(), "serve --print-key");
    ASSERT_EQ(printed.status, 0) << printed.err;
    const std::string key = printed.out.substr(0, printed.out.find('\n'));
    ASSERT_EQ(key.size(), 17u);
    EXPECT_NE(serve.logText().find(keyFile()), std::string::npos) << serve.logText();

    const std::string identify = "/api/v4/song/identify?version=4.11&code=&api_key=";
    EXPECT_EQ(test::rawGet(port, identify + key)->status, 200);
    // Has the length of a real key but is not in the file, so the 403 is about the key itself and
    // not its form.
    EXPECT_EQ(test::rawGet(port, identify + "ZZZZZZZZZZZZZZZZZ")->status, 403);

    // A key added while the service runs is taken within a second or so.
    const Outcome added = kestrel(sandbox.root(), "serve --add-key");
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string second = added.out.substr(0, added.out.find('\n'));
    ASSERT_EQ(second.size(), 17u);
    EXPECT_NE(second, key);
    // No SIGHUP is sent: the service has to notice the changed file by itself.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(test::rawGet(port, identify + second)->status, 200);
    EXPECT_EQ(kestrel(sandbox.root(), "serve --print-key").out, key + "\n");  // the first stays first

    EXPECT_EQ(serve.stop(SIGTERM), 0);
    // Read after the service has ended, so no later line can escape the checks.
    const std::string log = serve.logText();
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(log.find(second), std::string::npos) << log;
    // Shows that requests are logged with the key masked. Without this, the two checks above would
    // also pass if requests were not logged at all.
    EXPECT_NE(log.find("api_key=***"), std::string::npos) << log;
}

// Tells two kinds of failure apart: an address that cannot be parsed gives status 2, while a port
// in use or a catalog that cannot be opened gives 1.
TEST(ServeCommand, RefusesWhatItCannotListenOn) {
    test::XdgSandbox sandbox;
    // In turn: no port at all, a port above 65535, a host name where an address is wanted, and an
    // empty port.
    for (const char* address : {"nonsense", "127.0.0.1:99999", "example.org:8080", "127.0.0.1:"}) {
        const Outcome outcome = kestrel(sandbox.root(), std::string("serve --listen ") + quoted(address));
        EXPECT_EQ(outcome.status, 2) << address;
        EXPECT_NE(outcome.err.find("bad listen address"), std::string::npos) << outcome.err;
    }
    ServeProcess first(sandbox.root(), {"--listen", "127.0.0.1:0"});
    const uint16_t port = first.port();
    ASSERT_NE(port, 0);
    // The first service still holds this port, so the second one parses the address but fails when
    // it tries to listen.
    const Outcome taken = kestrel(sandbox.root(), "serve --listen 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << taken.err;
    // Directories cannot be created under /proc, so this path fails even if the program tries to
    // make the missing ones.
    const Outcome noCatalog = kestrel(sandbox.root(), "serve --listen 127.0.0.1:0 --catalog /proc/no/such/catalog");
    EXPECT_EQ(noCatalog.status, 1);
    EXPECT_NE(noCatalog.err.find("kestrel serve: "), std::string::npos);
}

// What the system service's unit relies on: the settings file, readiness and reload
// through NOTIFY_SOCKET, bare log lines on the journal's stream.
TEST(ServeCommand, RunsAsASystemServiceFromItsSettingsFile) {
    test::XdgSandbox sandbox;
    const auto state = sandbox.root() / "var-lib-kestrel";
    const auto keys = state / "api-keys";
    const auto config = sandbox.root() / "serve.conf";
    // Every path is absolute, as applySettingsFile demands of catalog and key-file.
    std::ofstream(config) << "# as installed\nlisten = 127.0.0.1:0\ncatalog = " << (state / "catalog.sqlite").string()
                          << "\nkey-file = " << keys.string() << "\n";
    std::filesystem::create_directories(state);

    // The socket must exist before the service starts, or the first message would have nowhere to
    // go.
    test::NotifySocket manager((sandbox.root() / "notify").string());
    ASSERT_TRUE(manager.ok());
    const auto log = sandbox.root() / "serve.log";
    // Creates the log early so that its device and inode are known. The child reopens it with "w",
    // which empties the file but keeps the inode, so JOURNAL_STREAM still describes its standard
    // error.
    std::ofstream{log};
    struct stat logInfo {};
    ASSERT_EQ(stat(log.c_str(), &logInfo), 0);
    // Both variables are set only around the fork. The child gets a copy of the environment, and
    // unsetting them afterwards keeps the later kestrel commands from writing to the socket.
    setenv("NOTIFY_SOCKET", (sandbox.root() / "notify").c_str(), 1);
    setenv("JOURNAL_STREAM", (std::to_string(logInfo.st_dev) + ":" + std::to_string(logInfo.st_ino)).c_str(), 1);
    ServeProcess serve(sandbox.root(), {"--config", config.string()});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("JOURNAL_STREAM");

    // Ready only once it listens: the port it names answers at once.
    const std::string ready = manager.receive().value_or("");
    std::smatch match;
    // regex_match covers the whole message, so extra text on either side would fail the test.
    ASSERT_TRUE(std::regex_match(ready, match, std::regex("READY=1\nSTATUS=listening on http://127\\.0\\.0\\.1:([0-9]+)")))
        << ready << serve.logText();
    const auto port = static_cast<uint16_t>(std::stoi(match[1]));
    EXPECT_EQ(test::rawGet(port, "/health")->status, 200);
    ASSERT_TRUE(std::filesystem::exists(keys));
    // The key file went where the settings say, and none was left at the default place.
    EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "data/kestrel/service/api-keys"));
    // The same settings file makes this command read the service's own keys instead of those at
    // the default path.
    const Outcome printed = kestrel(sandbox.root(), "serve --config " + quoted(config.string()) + " --print-key");
    ASSERT_EQ(printed.status, 0) << printed.err;
    const std::string key = printed.out.substr(0, 17);

    // A key swapped for another of the same length with the old time stamp: only a
    // reload can see it.
    const auto stamp = std::filesystem::last_write_time(keys);
    std::string text = readFile(keys);
    // The second choice is for the unlikely case that the key is already all A's; the swapped key
    // must differ from the old one.
    const std::string swapped = key == "AAAAAAAAAAAAAAAAA" ? "BBBBBBBBBBBBBBBBB" : "AAAAAAAAAAAAAAAAA";
    text.replace(text.find(key), key.size(), swapped);
    std::ofstream(keys, std::ios::trunc) << text;
    // Must follow the write, which sets a new time. With the same size and time as before, the
    // file looks unchanged from outside.
    std::filesystem::last_write_time(keys, stamp);
    serve.signal(SIGHUP);
    // Only the first line is compared, so further fields may follow it.
    EXPECT_EQ(manager.receive().value_or("").rfind("RELOADING=1\n", 0), 0u);
    // Waiting for this message also means that the reload is finished, so the two requests below
    // cannot arrive too early.
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=reread the key file: 1 key(s)");
    const std::string identify = "/api/v4/song/identify?version=4.11&code=&api_key=";
    EXPECT_EQ(test::rawGet(port, identify + swapped)->status, 200);
    // The old key must stop working: a reload replaces the set of keys and does not just add to
    // it.
    EXPECT_EQ(test::rawGet(port, identify + key)->status, 403);

    EXPECT_EQ(serve.stop(SIGTERM), 0);
    EXPECT_EQ(manager.receive().value_or("").rfind("STOPPING=1\n", 0), 0u);
    // The journal stamps each line itself.
    const std::string lines = serve.logText();
    // rfind with position 0 asks whether the log starts with this text, so a time stamp in front
    // of it would fail.
    EXPECT_EQ(lines.rfind("made the key file " + keys.string(), 0), 0u) << lines;
    // The line breaks on both sides show that the message stands alone on its line, with nothing
    // before or after it.
    EXPECT_NE(lines.find("\nSIGHUP: reread " + keys.string() + ": 1 key(s)\n"), std::string::npos) << lines;
    EXPECT_FALSE(std::regex_search(lines, std::regex("kestrel\\[[0-9]+\\]"))) << lines;
}

// Each case holds one mistake, and each must end with status 2 and a message that names the
// problem.
TEST(ServeCommand, RefusesABadSettingsFileBeforeStarting) {
    test::XdgSandbox sandbox;
    const auto config = sandbox.root() / "serve.conf";
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"port = 8080\n", "unknown setting \"port\" (known: listen, catalog, key-file, threads)"},
        {"threads = many\n", "threads"},
        {"catalog = relative.sqlite\n", "catalog must be an absolute path"},
        {"listen = nonsense\n", "bad listen address"},
    };
    // The mistakes are caught in different places. The unknown name fails while the file is read,
    // "many" in the option's own conversion, the relative path in applySettingsFile, and the
    // address only in runServe, after the file was accepted.
    for (const auto& c : cases) {
        // Truncating leaves only this case's text, so an earlier mistake cannot cause the failure.
        std::ofstream(config, std::ios::trunc) << c.text;
        const Outcome outcome = kestrel(sandbox.root(), "serve --config " + quoted(config.string()));
        EXPECT_EQ(outcome.status, 2) << c.text;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    // A file named on the command line must exist; the service does not fall back to defaults.
    const Outcome missing = kestrel(sandbox.root(), "serve --config /no/such/serve.conf");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read /no/such/serve.conf"), std::string::npos) << missing.err;
}

// Runs a command with no locale at all, as a bare system or a container has.
constexpr const char* kNoLocale = "env -u LC_ALL -u LC_CTYPE -u LC_MESSAGES -u LANG -u LANGUAGE";

// Follows a song from ingest through the service to the answer, with a title that begins with a
// letter outside ASCII.
TEST(ServeCommand, IngestServeAndIdentifyNameTheSong) {
    // Non-ASCII titles go in and come out as UTF-8 even in the C locale.
    const char* localeVariables[] = {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG", "LANGUAGE"};
    // Cleared in the test process as well, because ServeProcess passes its environment on and does
    // not use kNoLocale.
    for (const char* name : localeVariables) unsetenv(name);
    test::XdgSandbox sandbox;
    const auto songs = sandbox.root() / "songs";
    std::filesystem::create_directories(songs);
    test::makeSong(songs / "one.wav", 40.0, 41);
    test::makeSong(songs / "two.wav", 40.0, 42);
    for (auto [file, title] : {std::pair{"one.wav", "First"}, std::pair{"two.wav", "Über den Wolken"}}) {
        // Each file is ingested by its own command, since each gets its own title.
        const Outcome ingest = kestrel(sandbox.root(),
                                       "ingest --artist 'The Synths' --title " + quoted(title) + " " + quoted((songs / file).string()),
                                       kNoLocale);
        ASSERT_EQ(ingest.status, 0) << ingest.err;
    }
    ServeProcess serve(sandbox.root(), {"--listen", "127.0.0.1:0"});
    const uint16_t port = serve.port();
    ASSERT_NE(port, 0) << serve.logText();
    const std::string key = kestrel(sandbox.root(), "serve --print-key").out.substr(0, 17);

    // Ten seconds from the middle of the second song, with light noise.
    const auto excerpt = sandbox.root() / "excerpt.wav";
    // Seconds 15 to 25 of a song that lasts 40.
    ASSERT_EQ(test::runCommand("sox " + quoted((songs / "two.wav").string()) + " -p trim 15 10 | sox -m - "
                               "\"|sox -n -r 22050 -c 1 -p synth 10 whitenoise vol 0.02\" " + quoted(excerpt.string())),
              0);
    const std::string environment = std::string(kNoLocale) + " KESTREL_SERVICE_HOST=127.0.0.1:" + std::to_string(port) +
                                    " KESTREL_API_KEY=" + key;
    const Outcome identified = kestrel(sandbox.root(), "identify " + quoted(excerpt.string()), environment);
    EXPECT_EQ(identified.status, 0) << identified.err;
    // The literal is split after \x9c because "be" are hexadecimal digits too and would be read as
    // part of the escape.
    EXPECT_NE(identified.out.find("The Synths - \xc3\x9c" "ber den Wolken"), std::string::npos) << identified.out << identified.err;
    const Outcome json = kestrel(sandbox.root(), "identify --json " + quoted(excerpt.string()), environment);
    EXPECT_NE(json.out.find("\"title\":\"\xc3\x9c" "ber den Wolken\""), std::string::npos) << json.out;
    EXPECT_EQ(serve.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kestrel
