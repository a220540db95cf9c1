/*
 * Runs the real binary's identify command against a loopback HTTP server that plays the service. A
 * test picks the server's answer through a shared mode, runs the command as a child process with
 * its output sent to files, and then checks the exit status, both outputs and the requests the
 * server recorded. Each test has its own sandbox and its own server, so saved cookies and request
 * counts start afresh.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/Fixtures.h"
#include "tests/LoopbackHttpServer.h"

namespace kestrel {
namespace {

using test::LoopbackHttpServer;
using test::quoted;

// Has the accepted form of 17 upper-case letters and digits; a lower-case spelling of it is
// refused further down.
constexpr const char* kKey = "CLITESTKEY0123456";

struct Outcome {
    int status;
    std::string out;
    std::string err;
    // Gives the text after the last inner line break: "a\nb\n" gives "b", and empty output gives
    // an empty string.
    std::string lastLine() const {
        std::string text = out;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }
};

using test::readFile;

class IdentifyCommandTest : public ::testing::Test {
protected:
    test::XdgSandbox sandbox;
    std::filesystem::path song = sandbox.root() / "song.wav";
    // Set by the test and read by the handler, which answers while the test is waiting for the
    // command; hence atomic.
    std::atomic<int> mode{0};
    // Declared after `mode`, which its handler reads, so that the server is destroyed first.
    LoopbackHttpServer service{[this](httplib::Server& routes) {
        routes.Get("/api/v4/song/identify", [this](const httplib::Request&, httplib::Response& answer) {
            // Sent with every answer, so that a later run can show whether the cookie was kept.
            answer.set_header("Set-Cookie", "served=yes; Path=/; Max-Age=600");
            switch (mode.load()) {
            case 0:
                // In a raw string \n stays a backslash and an n, which the JSON parser then turns
                // into a line feed inside the title.
                answer.set_content(R"({"response": {"songs": [{"title": "Pluck\nTitle", "artist_name": "Sox"}]}})",
                                   "application/json");
                break;
            case 1: answer.set_content(R"({"response": {"songs": []}})", "application/json"); break;
            case 3:
                answer.status = 403;
                answer.set_content(R"({"response": {"status": {"code": 1, "message": "unknown key"}}})", "application/json");
                break;
            default:
                answer.status = 500;
                answer.set_content("<html>down</html>", "text/html");
            }
        });
    }};

    void SetUp() override {
        // The child inherits the environment, so values from the shell that runs the tests would
        // count as configuration and spoil the case where nothing is set.
        unsetenv("KESTREL_SERVICE_HOST");
        unsetenv("KESTREL_API_KEY");
        test::makeMusic(song, 4.0);
    }

    // Runs the command to its end through a shell and collects what it wrote. `arguments` is
    // pasted in as it stands, so callers must quote paths themselves.
    Outcome kestrel(const std::string& arguments, const std::string& input = "") {
        const std::filesystem::path out = sandbox.root() / "out.txt";
        const std::filesystem::path err = sandbox.root() / "err.txt";
        std::string command = std::string(KESTREL_EXE) + " identify " + arguments + " >" + quoted(out) + " 2>" + quoted(err);
        // Without an input file the command reads /dev/null, so it cannot wait on the terminal.
        if (!input.empty()) command += " <" + quoted(input);
        else command += " </dev/null";
        const int status = test::runCommand(command);
        return {status, readFile(out), readFile(err)};
    }
    std::string withService() { return "--host " + service.hostPort() + " --api-key " + kKey; }
};

TEST_F(IdentifyCommandTest, PrintsTheStatusTextLastAndExitsByTheOutcome) {
    struct Case {
        int mode;
        int status;
        std::string line;
    };
    // The line feed in the title comes out as a space here, because the answer must stay on one
    // line to be the last line.
    for (const Case& c : {Case{0, 0, "Sox - Pluck Title"}, Case{1, 1, "no match"}, Case{2, 2, "some error"}}) {
        mode = c.mode;
        const Outcome run = kestrel(withService() + " " + quoted(song));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.lastLine(), c.line) << run.out;
        EXPECT_NE(run.err.find("Done "), std::string::npos) << run.err;
        // The key travels in the request but must not show up in the log.
        EXPECT_EQ(run.err.find(kKey), std::string::npos) << run.err;
    }
    // Taken before the refused runs below, so it holds just the three requests of the loop, in
    // order.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    mode = 3;
    const Outcome refused = kestrel(withService() + " " + quoted(song));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("kestrel identify: the service refused the API key (HTTP status 403: unknown key)"),
              std::string::npos)
        << refused.err;
    const Outcome refusedJson = kestrel(withService() + " --json " + quoted(song));
    const auto json = nlohmann::json::parse(refusedJson.lastLine(), nullptr, false);
    EXPECT_EQ(json.value("error", ""), "the service refused the API key") << refusedJson.out;
    const std::string target = requests[0].target;
    const std::string prefix = std::string("/api/v4/song/identify?api_key=") + kKey + "&version=4.11&code=";
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
    EXPECT_GT(target.size(), prefix.size() + 20) << "the code string of 4 s of music";

    // Each run is a process of its own: the cookie came back from the file.
    EXPECT_FALSE(requests[0].has("Cookie"));
    EXPECT_EQ(requests[1].header("Cookie"), "served=yes");
}

TEST_F(IdentifyCommandTest, ReadsStandardInputAndWritesJson) {
    const Outcome fromFile = kestrel(withService() + " " + quoted(song));
    // The first run read the same file by its path, so the two recorded requests can be compared
    // below.
    const Outcome fromStdin = kestrel(withService() + " --json -", song);
    EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
    // With exceptions off, bad text gives a discarded value instead of a throw, and the is_object
    // check then fails the test.
    const auto answer = nlohmann::json::parse(fromStdin.lastLine(), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << fromStdin.out;
    EXPECT_EQ(answer["outcome"], "song");
    EXPECT_EQ(answer["artist"], "Sox");
    // JSON keeps the line feed that the plain text line shows as a space.
    EXPECT_EQ(answer["title"], "Pluck\nTitle");
    EXPECT_EQ(answer["status"], "Sox - Pluck\nTitle");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, requests[1].target) << "the same code string either way";
}

TEST_F(IdentifyCommandTest, FailuresExitWithTwo) {
    int freePort;
    {
        // The probe server exists only to learn a free port. It is gone at the end of the block,
        // so a connection to that port should be refused.
        LoopbackHttpServer probe([](httplib::Server&) {});
        freePort = probe.port();
    }
    struct Case {
        std::string arguments;
        std::string out;  // the last line on standard output, if any
        std::string err;  // part of the message on standard error
    };
    // The first case gets as far as asking and so prints a status line; the others stop before the
    // query and must leave standard output empty.
    const Case cases[] = {
        {"--host 127.0.0.1:" + std::to_string(freePort) + " --api-key " + kKey + " " + quoted(song), "some error",
         "error: "},
        {"--host " + service.hostPort() + " --api-key clitestkey0123456 " + quoted(song), "", "17 upper-case"},
        {"--host 'evil.example/x?' --api-key " + std::string(kKey) + " " + quoted(song), "", "host[:port]"},
        {withService() + " " + quoted((sandbox.root() / "missing.wav").string()), "", "No such file"},
        {withService() + " " + quoted(sandbox.root().string()), "", "folder"},
        {withService() + " /dev/zero", "", "not a regular file"},
        // Nothing configured and no local service key: the message says how to get one.
        {quoted(song), "", "kestrel serve"},
    };
    for (const Case& c : cases) {
        const Outcome run = kestrel(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.lastLine(), c.out) << c.arguments;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.arguments << "\n" << run.err;
        // Neither the refused key nor the valid one may be echoed in a message.
        EXPECT_EQ(run.err.find("clitestkey0123456"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(kKey), std::string::npos) << run.err;
    }
    // The first case does ask, but at the closed port, so this server must have seen nothing.
    EXPECT_EQ(service.requests().size(), 0u);
}

}  // namespace
}  // namespace kestrel
