/*
 * Runs identifySong over real HTTP against servers on the local machine and checks the answer, the
 * log and the requests that arrived. LoopbackHttpServer serves routes and suits ordinary answers,
 * while RawHttpServer plays a list of moves, one for each request, and so can drop a connection,
 * stay silent or send prepared bytes. Each test points the settings at its server through
 * settingsFor, makes the call and then looks at the outcome, the status text and, where it
 * matters, the failure reason. The captured log is also searched for the API key.
 */
#include "app/IdentifyQuery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Log.h"
#include "tests/LogLines.h"
#include "tests/Fixtures.h"
#include "tests/LoopbackHttpServer.h"
#include "tests/RawHttpServer.h"

namespace kestrel {
namespace {

using test::LogLines;

using test::LoopbackHttpServer;
using test::RawHttpServer;
using Move = RawHttpServer::Move;
using Outcome = IdentifyAnswer::Outcome;

// Has to pass Settings::validate, or no request would leave, and must be distinctive enough to be
// searched for in log lines.
constexpr const char* kKey = "TESTKEY0123456789";
// Contains '-', '_' and '=', so percent-encoding of the query would show up when the request
// target is compared.
constexpr const char* kCode = "eJxtlUuyJCEIRbdUiv-_=";
// Serves both as the route the servers answer and as part of the expected targets, so it has to
// match the path in identifyUrl.
constexpr const char* kPath = "/api/v4/song/identify";

// googletest builds a new fixture object for each test, so the captured log starts anew and the
// line counts of one test do not depend on another.
class IdentifyQueryTest : public ::testing::Test {
protected:
    test::XdgSandbox sandbox;
    LogLines log;

    // hostPort becomes the service host as it stands, so a test can also pass an address where
    // nothing listens.
    static Settings settingsFor(const std::string& hostPort) { return {hostPort, kKey, "--host", "--api-key", {}}; }

    // Looks at the lines captured so far, so it belongs at the end of a test, after the last call
    // that could log.
    void expectKeyNeverLogged() {
        for (const std::string& line : log.all()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
};

TEST_F(IdentifyQueryTest, EveryAnswerBecomesOneOfTheThreeTexts) {
    struct Case {
        int status;
        std::string body;
        Outcome outcome;
        std::string text;
    };
    // 100000 nested arrays. The parser's check gives up at the 513th opening bracket, so the
    // answer counts as no JSON and is not built or written out again.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The first song of several wins, and a title or artist that is missing or no text reads
    // "(null)". Bodies with the songs in another place or shape, bare values and text that is not
    // JSON all mean no match as long as the status is 200. With an error status even a well-formed
    // song is an error.
    const Case cases[] = {
        {200, R"({"response": {"songs": [{"title": "T", "artist_name": "A"}]}})", Outcome::Song, "A - T"},
        {200, R"({"response": {"status": {"code": 0}, "songs": [{"artist_name": "Björk", "title": "Jóga", "score": 9},
              {"artist_name": "Second", "title": "Song"}]}})", Outcome::Song, "Björk - Jóga"},
        {200, R"({"response": {"songs": [{"artist_name": "A"}]}})", Outcome::Song, "A - (null)"},
        {200, R"({"response": {"songs": [{"title": 7, "artist_name": null}]}})", Outcome::Song, "(null) - (null)"},
        {200, R"({"response": {"songs": []}})", Outcome::NoMatch, "no match"},
        {200, R"({"response": {}})", Outcome::NoMatch, "no match"},
        {200, R"({"songs": [{"title": "T", "artist_name": "A"}]})", Outcome::NoMatch, "no match"},
        {200, R"({"response": {"songs": {"title": "T", "artist_name": "A"}}})", Outcome::NoMatch, "no match"},
        {200, R"({"response": {"songs": ["A - T"]}})", Outcome::NoMatch, "no match"},
        {200, R"({"response": [{"songs": [{"title": "T", "artist_name": "A"}]}]})", Outcome::NoMatch, "no match"},
        {200, R"([{"response": {"songs": [{"title": "T", "artist_name": "A"}]}}])", Outcome::NoMatch, "no match"},
        {200, "42", Outcome::NoMatch, "no match"},
        {200, "\"A - T\"", Outcome::NoMatch, "no match"},
        {200, "<html><body><h1>It works</h1></body></html>", Outcome::NoMatch, "no match"},
        {200, "", Outcome::NoMatch, "no match"},
        {200, "{\"response\": {\"songs\": [{\"title\": \"\xff\xfe\", \"artist_name\": \"A\"}]}}", Outcome::NoMatch,
         "no match"},
        {200, deep, Outcome::NoMatch, "no match"},
        // A refusal or failure of the service is never a result, whatever its body says.
        {404, R"({"response": {"status": {"code": 5, "message": "not found"}}})", Outcome::Error, "some error"},
        {500, "<html><h1>500 Internal Server Error</h1></html>", Outcome::Error, "some error"},
        {503, R"({"response": {"songs": [{"title": "T", "artist_name": "A"}]}})", Outcome::Error, "some error"},
    };
    // The server's handler runs on another thread while this test moves from case to case, hence
    // the atomic. It is declared before the server, whose handler refers to it, so it is destroyed
    // after it.
    std::atomic<const Case*> current{nullptr};
    LoopbackHttpServer server([&current](httplib::Server& routes) {
        routes.Get(kPath, [&current](const httplib::Request&, httplib::Response& answer) {
            answer.status = current.load()->status;
            answer.set_content(current.load()->body, "application/json");
        });
    });
    for (const Case& c : cases) {
        current = &c;
        // Server and log are shared by all cases, so each one is judged by what it adds to these
        // counts.
        const size_t requestsBefore = server.requests().size();
        const size_t linesBefore = log.all().size();
        const IdentifyAnswer answer = identifySong(kCode, settingsFor(server.hostPort()));
        // Enough to recognise the case in a failure message; the deep body alone is 200000 bytes
        // long.
        const std::string shown = c.body.substr(0, 60);
        EXPECT_EQ(answer.outcome, c.outcome) << shown;
        EXPECT_EQ(answer.statusText, c.text) << shown;

        const std::vector<std::string> lines = log.all();
        const bool failed = c.outcome == Outcome::Error;
        // "Done" with the code and the dumped answer make two lines, and an error adds a third.
        ASSERT_EQ(lines.size(), linesBefore + (failed ? 3 : 2)) << shown;
        if (failed) {
            EXPECT_EQ(lines.back().rfind("error: ", 0), 0u) << lines.back();
        }
        EXPECT_EQ(lines[linesBefore], std::string("Done ") + kCode);
        const std::string& dumped = lines[linesBefore + 1];
        // These bodies give nothing the parser accepts: empty, HTML, a bare number or string, too
        // deep or not UTF-8. The others are compared with the library's own dump rather than the
        // body, because dumping drops spaces and sorts the keys of an object.
        if (c.body.empty() || c.body[0] == '<' || c.body == "42" || c.body[0] == '"' || c.body == deep ||
            c.body.find('\xff') != std::string::npos)
            EXPECT_EQ(dumped, "(null)") << shown;
        else
            EXPECT_EQ(dumped, nlohmann::json::parse(c.body).dump()) << shown;
        // An answer that arrived is final, even a 500 or 503; it does not lead to another request.
        EXPECT_EQ(server.requests().size(), requestsBefore + 1) << shown;
    }
}

TEST_F(IdentifyQueryTest, TheRequestCarriesTheUrlUnescapedAndNoAcceptEncoding) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get(kPath, [](const httplib::Request&, httplib::Response& answer) {
            // The reply to the first request sets a cookie, and the second request is expected to
            // bring it back.
            answer.set_header("Set-Cookie", "visitor=v42; Path=/");
            answer.set_content(R"({"response": {"songs": []}})", "application/json");
        });
    });
    identifySong(kCode, settingsFor(server.hostPort()));
    // An empty code string is still sent; the target then ends in "code=".
    identifySong("", settingsFor(server.hostPort()));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.version, "HTTP/1.1");
        EXPECT_EQ(request.path, kPath);
        // identifySong asks for no compressed answers, so the header must be absent altogether.
        EXPECT_FALSE(request.has("Accept-Encoding"));
        EXPECT_EQ(request.header("User-Agent").rfind("kestrel 0.1.0 (", 0), 0u) << request.header("User-Agent");
    }
    EXPECT_EQ(requests[0].target, std::string(kPath) + "?api_key=" + kKey + "&version=4.11&code=" + kCode);
    EXPECT_EQ(requests[1].target, std::string(kPath) + "?api_key=" + kKey + "&version=4.11&code=");
    // Each identifySong call makes its own HttpClient, so the cookie has to outlive the client
    // that received it. The attribute after the semicolon is not sent back.
    EXPECT_FALSE(requests[0].has("Cookie"));
    EXPECT_EQ(requests[1].header("Cookie"), "visitor=v42");
    // identifyUrl only joins the strings; this address is not contacted.
    EXPECT_EQ(identifyUrl("abc", settingsFor("h.example:1")),
              std::string("http://h.example:1/api/v4/song/identify?api_key=") + kKey + "&version=4.11&code=abc");
}

TEST_F(IdentifyQueryTest, AGzipAnswerIsReadInflated) {
    const std::string json = R"({"response": {"songs": [{"title": "Packed", "artist_name": "Zip"}]}})";
    // The reply is compressed although the request did not ask for it, and it must be inflated
    // before it is parsed.
    RawHttpServer server(
        {Move::answer(RawHttpServer::reply("200 OK", RawHttpServer::gzipped(json), "Content-Encoding: gzip\r\n"))});
    EXPECT_EQ(identifySong(kCode, settingsFor(server.hostPort())).statusText, "Zip - Packed");
}

TEST_F(IdentifyQueryTest, TransportFailuresShowSomeErrorAndLogTheFailure) {
    const std::string song = RawHttpServer::reply("200 OK", R"({"response": {"songs": [{"title": "T", "artist_name": "A"}]}})");
    struct Case {
        const char* name;
        std::vector<Move> moves;
        std::string text;
        size_t requests;
    };
    // A dropped connection is tried once more: after one drop the second request gets the song,
    // after two the query fails and the third move is not used. A 401 is a complete answer, so the
    // challenge in it brings no second request.
    const Case cases[] = {
        {"dropped once", {Move::drop(), Move::answer(song)}, "A - T", 2},
        {"dropped twice", {Move::drop(), Move::drop(), Move::answer(song)}, "some error", 2},
        {"auth challenge", {Move::answer(RawHttpServer::reply("401 Unauthorized", "{}", "WWW-Authenticate: Basic\r\n"))},
         "some error", 1},
    };
    for (const Case& c : cases) {
        // A new server for each case, since the moves are used up in order and the requests are
        // counted from zero.
        RawHttpServer server(c.moves);
        const IdentifyAnswer answer = identifySong(kCode, settingsFor(server.hostPort()));
        EXPECT_EQ(answer.statusText, c.text) << c.name;
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        if (c.text == "some error") {
            EXPECT_EQ(answer.outcome, Outcome::Error);
            EXPECT_EQ(log.all().back().rfind("error: ", 0), 0u) << log.all().back();
        }
    }
    // The probe takes a port and is destroyed at once, leaving a number on which nothing listens,
    // so the connection is refused.
    int freePort;
    { RawHttpServer probe({}); freePort = probe.port(); }
    EXPECT_EQ(identifySong(kCode, settingsFor("127.0.0.1:" + std::to_string(freePort))).statusText, "some error");
    EXPECT_EQ(log.all().back().rfind("error: ", 0), 0u);
    expectKeyNeverLogged();
}

TEST_F(IdentifyQueryTest, FiveRedirectsAreFollowedASixthIsSomeError) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& answer) {
            // /hop/n leads to /hop/n-1, and /hop/1 to the identify path, so starting at /hop/n
            // costs n redirects.
            const int left = std::stoi(request.matches[1]);
            answer.status = 302;
            answer.set_header("Location", left > 1 ? "/hop/" + std::to_string(left - 1) : std::string(kPath));
        });
        routes.Get(kPath, [](const httplib::Request&, httplib::Response& answer) {
            answer.set_content(R"({"response": {"songs": [{"title": "Moved", "artist_name": "Often"}]}})", "application/json");
        });
    });
    // The host setting cannot hold a path, so the first hop is reached by a redirect
    // from a service whose identify path itself moved.
    RawHttpServer front5({Move::answer(RawHttpServer::reply("303 See Other", "", "Location: " + server.url("/hop/4") + "\r\n"))});
    // One redirect from the front server and five from /hop/5 make six. The front above starts at
    // /hop/4, which makes five, and its song is still found.
    RawHttpServer front6({Move::answer(RawHttpServer::reply("303 See Other", "", "Location: " + server.url("/hop/5") + "\r\n"))});
    EXPECT_EQ(identifySong(kCode, settingsFor(front5.hostPort())).statusText, "Often - Moved");
    EXPECT_EQ(identifySong(kCode, settingsFor(front6.hostPort())).statusText, "some error");
}

// The server would answer 200 to any request, so the count of zero at the end shows that the
// settings were refused before sending.
TEST_F(IdentifyQueryTest, InvalidSettingsSendNothing) {
    RawHttpServer server({Move::answer(RawHttpServer::reply("200 OK", "{}"))});
    // The first host would bring its own path and query, and in the second the '@' would turn the
    // real address into user information and the rest into the host. The third key would add a
    // parameter of its own, and the last is empty.
    const Settings cases[] = {
        {server.hostPort() + "/x?y=", kKey, "--host", "--api-key", {}},
        {server.hostPort() + "@evil.example", kKey, "--host", "--api-key", {}},
        {server.hostPort(), "TESTKEY0123456789&code=x", "--host", "--api-key", {}},
        {server.hostPort(), "", "--host", "--api-key", {}},
    };
    for (const Settings& settings : cases) {
        const IdentifyAnswer answer = identifySong(kCode, settings);
        EXPECT_EQ(answer.statusText, "some error");
        EXPECT_EQ(log.all().back().rfind("error: ", 0), 0u);
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // The refused key with "&code=x" contains kKey, so an error message quoting it would be caught
    // here.
    expectKeyNeverLogged();
}

TEST_F(IdentifyQueryTest, TheKeyIsMaskedWhereTheServiceQuotesIt) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get(kPath, [](const httplib::Request& request, httplib::Response& answer) {
            answer.status = 403;
            // The message repeats the key taken from the request, as a service might when it
            // refuses one. It reaches both the dumped answer and the error line, so it has to be
            // masked in each.
            answer.set_content(R"({"response": {"status": {"message": "unknown api_key )" +
                                   request.get_param_value("api_key") + R"("}}})",
                               "application/json");
        });
    });
    const IdentifyAnswer answer = identifySong(kCode, settingsFor(server.hostPort()));
    EXPECT_EQ(answer.statusText, "some error");
    // The detail is returned to the caller and not just logged, so the mask has to be in it as
    // well.
    EXPECT_NE(answer.detail.find("unknown api_key *****"), std::string::npos) << answer.detail;
    EXPECT_NE(log.all().back().find("unknown api_key *****"), std::string::npos) << log.all().back();
    expectKeyNeverLogged();
}

TEST_F(IdentifyQueryTest, RefusalsAndFailuresAreSomeErrorWithTheirReason) {
    using Failure = IdentifyFailure;
    // A fragment without outer braces, to be joined into a response object beside its status.
    const std::string song = R"("songs": [{"title": "T", "artist_name": "A"}])";
    struct Case {
        int status;
        std::string body;
        Outcome outcome;
        Failure failure;
        std::string detail;  // part of it
    };
    // The HTTP status is looked at first: 401 and 403 mean the key and 503 means busy, whatever
    // the code, while 500 fails even with code 0 and a song. Within 2xx the envelope decides: 1 is
    // the key, and any other code but 0 is a failure. The code "x" is not an integer and counts as
    // 0, so that song stands. The 302 names no location to follow and is taken as the final
    // answer.
    const Case cases[] = {
        {403, R"({"response": {"status": {"code": 1, "message": "api_key is not known to this service"}}})",
         Outcome::Error, Failure::KeyRefused, "api_key is not known"},
        {401, R"({"response": {"status": {"code": 1, "message": "api_key is missing"}}})", Outcome::Error,
         Failure::KeyRefused, "HTTP status 401"},
        {503, R"({"response": {"status": {"code": 9, "message": "busy"}}})", Outcome::Error, Failure::ServiceBusy, "busy"},
        {500, R"({"response": {"status": {"code": 0}, )" + song + "}}", Outcome::Error, Failure::ServiceFailed, "500"},
        {302, "", Outcome::Error, Failure::ServiceFailed, "HTTP status 302"},
        {200, R"({"response": {"status": {"code": 3, "message": "bad code"}, )" + song + "}}", Outcome::Error,
         Failure::ServiceFailed, "bad code"},
        {200, R"({"response": {"status": {"code": 1, "message": "no such key"}}})", Outcome::Error, Failure::KeyRefused,
         "no such key"},
        // 2xx answers with code 0, or without a status, stay as they were.
        {200, R"({"response": {"status": {"code": 0, "message": "Success"}, )" + song + "}}", Outcome::Song,
         Failure::None, ""},
        {201, R"({"response": {"status": {"code": "x"}, )" + song + "}}", Outcome::Song, Failure::None, ""},
    };
    std::atomic<const Case*> current{nullptr};
    LoopbackHttpServer server([&current](httplib::Server& routes) {
        routes.Get(kPath, [&current](const httplib::Request&, httplib::Response& answer) {
            answer.status = current.load()->status;
            answer.set_content(current.load()->body, "application/json");
        });
    });
    for (const Case& c : cases) {
        current = &c;
        const IdentifyAnswer answer = identifySong(kCode, settingsFor(server.hostPort()));
        EXPECT_EQ(answer.outcome, c.outcome) << c.status << " " << c.body;
        EXPECT_EQ(answer.failure, c.failure) << c.status << " " << c.body;
        // The songs expect an empty detail, which is found in any string, so this line tests
        // something only for the errors.
        EXPECT_NE(answer.detail.find(c.detail), std::string::npos) << answer.detail;
        if (c.outcome == Outcome::Error) {
            EXPECT_EQ(answer.statusText, "some error");
            EXPECT_EQ(log.all().back().rfind(std::string("error: ") + describe(c.failure), 0), 0u) << log.all().back();
        }
    }
    // Nothing is expected to listen on port 1, so the settings are valid but the connection fails.
    Settings unreachable = settingsFor("127.0.0.1:1");
    EXPECT_EQ(identifySong(kCode, unreachable).failure, Failure::Unreachable);
    // Same host, but the key is now too short. The reason changes to BadSettings because the
    // settings are checked before a connection is tried.
    unreachable.apiKey = "short";
    EXPECT_EQ(identifySong(kCode, unreachable).failure, Failure::BadSettings);
    expectKeyNeverLogged();
}

TEST_F(IdentifyQueryTest, TheParserBuildsNoMoreThanAnAnswerNeeds) {
    // Puts the title in without escaping, so it must hold no quotes or backslashes; `extra`
    // follows the songs array and brings its own leading comma.
    auto songWith = [](const std::string& title, const std::string& extra) {
        return R"({"response": {"songs": [{"title": ")" + title + R"(", "artist_name": "A"}])" + extra + "}}";
    };
    auto zeros = [](size_t count) {
        std::string text = ", \"pad\": [0";
        // Starts at 1 because the first zero is already in the text.
        for (size_t i = 1; i < count; ++i) text += ",0";
        return text + "]";
    };
    // About 3 MiB of spaces around one empty string. It is valid JSON with two values, so the
    // limits on values and text do not stop it; only the limit on the body's size can.
    const std::string empties = "[" + std::string(3u << 20, ' ') + "\"\"]";
    struct Case {
        std::string name;
        std::string reply;
        Outcome outcome;
        std::string text;
    };
    // The limits are 10000 values, 64 KiB for one text and 1 MiB for the body. 5000 zeros and the
    // seven values around them pass, 20000 do not. A title of 100000 bytes is past the text limit,
    // while one of 3000 is accepted and then cut to 1024 with "..." added.
    const Case cases[] = {
        {"a few thousand values", RawHttpServer::reply("200 OK", songWith("T", zeros(5000))), Outcome::Song, "A - T"},
        {"tens of thousands of values", RawHttpServer::reply("200 OK", songWith("T", zeros(20000))), Outcome::NoMatch,
         "no match"},
        {"a text of 100 KB", RawHttpServer::reply("200 OK", songWith(std::string(100000, 'x'), "")), Outcome::NoMatch,
         "no match"},
        {"a long title is cut", RawHttpServer::reply("200 OK", songWith(std::string(3000, 'y'), "")), Outcome::Song,
         "A - " + std::string(1024, 'y') + "..."},
        {"a small gzip body inflating past 1 MiB",
         RawHttpServer::reply("200 OK", RawHttpServer::gzipped(empties), "Content-Encoding: gzip\r\n"), Outcome::Error,
         "some error"},
    };
    for (const Case& c : cases) {
        RawHttpServer server({Move::answer(c.reply)});
        const IdentifyAnswer answer = identifySong(kCode, settingsFor(server.hostPort()));
        EXPECT_EQ(answer.outcome, c.outcome) << c.name;
        EXPECT_EQ(answer.statusText, c.text) << c.name;
        // An answer stopped by the parser's limits is no match, but one stopped by the body limit
        // is a transport failure, and only that carries the reason BadAnswer.
        if (c.outcome == Outcome::Error) {
            EXPECT_EQ(answer.failure, IdentifyFailure::BadAnswer) << c.name;
        }
    }
}

TEST_F(IdentifyQueryTest, TenSecondsOfSilenceAreSomeErrorWithoutASecondTry) {
    // Silent for 20 seconds, twice the 10 the client waits, so it is the client that gives up.
    RawHttpServer server({Move::silence(20)});
    const auto started = std::chrono::steady_clock::now();
    const IdentifyAnswer answer = identifySong(kCode, settingsFor(server.hostPort()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(answer.statusText, "some error");
    // The bounds leave room for timer slack and a busy machine. A second try would wait another 10
    // seconds and break the upper bound.
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 13.0);
    EXPECT_EQ(server.requests().size(), 1u);
    // The transport's own wording is what gets logged, while the failure field gives the reason in
    // a form code can test.
    EXPECT_NE(log.all().back().find("timed out"), std::string::npos) << log.all().back();
    EXPECT_EQ(answer.failure, IdentifyFailure::TimedOut);
}

TEST_F(IdentifyQueryTest, ACancelledQueryIsAbandonedAtOnce) {
    RawHttpServer server({Move::silence(20)});
    auto cancellation = std::make_shared<HttpCancellation>();
    IdentifyAnswer answer;
    // The query blocks, so it runs on its own thread. It writes `answer`, which this thread reads
    // only after the join. The call gets a copy of the shared pointer, so the cancellation can
    // still be used from here.
    std::thread waiting([&] { answer = identifySong(kCode, settingsFor(server.hostPort()), cancellation); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the request has arrived, so that the cancellation hits an exchange under way and
    // not one still to start. The deadline keeps the test from hanging if no request comes.
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto cancelled = std::chrono::steady_clock::now();
    cancellation->cancel();
    waiting.join();
    // The server would stay silent for 20 seconds and the client would wait 10, so ending within
    // one shows that the cancellation did it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
    EXPECT_EQ(answer.statusText, "some error");
    EXPECT_EQ(answer.failure, IdentifyFailure::Abandoned);
    // A cancelled exchange is not tried again, unlike a dropped one.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kestrel
