/*
 * Exercises the HTTP client end to end against servers on the loopback interface. Scripted raw
 * servers play exact bytes, dropped connections and silence, while routed servers give ordinary
 * answers and record what they received. Tests check both sides: what the client reports, and how
 * many requests and connections reached the server. Connections and cookies outlive a single
 * client object, so many tests make a new client for each request and look at what carries over.
 * Several tests depend on real time, with bounds wide enough to tell the expected behaviour from
 * its alternative.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/ApplicationInfo.h"
#include "platform/DeviceInfo.h"
#include "tests/Fixtures.h"
#include "tests/LoopbackHttpServer.h"
#include "tests/RawHttpServer.h"

namespace kestrel {
namespace {

using test::LoopbackHttpServer;
using test::RawHttpServer;
using Move = RawHttpServer::Move;

// Makes a new client for each call, so whatever two calls share comes from the process or the
// cookie file and not from the object.
HttpClient fetched(const std::string& url, bool compressedAnswers = true) {
    HttpClient client(url);
    client.setCompressedAnswersAllowed(compressedAnswers);
    client.sendAndWait();
    return client;
}

using test::readFile;

class HttpClientTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with its own data
    // folder, and cookies stored by one test are not sent in another.
    test::XdgSandbox sandbox;
};

// The target contains characters that a URL library might be tempted to escape or reorder, such as
// the trailing "==". Comparing the whole request line shows that it goes out byte for byte.
TEST_F(HttpClientTest, SendsAPlainGetWithTheTargetUnchangedAndNoAcceptEncodingWhenTurnedOff) {
    RawHttpServer server({Move::answer(RawHttpServer::reply("200 OK", "hello"))});
    const std::string target = "/api/v4/song/identify?api_key=K&version=4.11&code=eJx-_abc==";
    HttpClient client = fetched("http://" + server.hostPort() + target, false);

    ASSERT_FALSE(client.failure()) << *client.failure();
    EXPECT_EQ(client.statusCode(), 200);
    EXPECT_EQ(client.body(), "hello");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + target + " HTTP/1.1");
    // The false passed to fetched() must remove the header altogether, not send it with an empty
    // value.
    EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nHost: " + server.hostPort() + "\r\n"), std::string::npos) << head;
}

TEST_F(HttpClientTest, AsksForGzipByDefault) {
    RawHttpServer server({Move::answer(RawHttpServer::reply("200 OK", "x"))});
    fetched("http://" + server.hostPort() + "/");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
}

// Three requests go out under three application identities: the one in force at the start, a full
// one, and one that has only a version. The last must send no User-Agent at all rather than one
// without a name.
TEST_F(HttpClientTest, UserAgentNamesTheApplicationAndTheMachineOrIsLeftOut) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get("/", [](const httplib::Request&, httplib::Response& answer) { answer.set_content("ok", "text/plain"); });
    });
    const ApplicationInfo saved = ApplicationInfo::current();

    fetched(server.url("/"));
    ApplicationInfo::setCurrent({std::string("Kestrel Desktop"), std::string("kestrel"), std::string("1.2"),
                                 std::string("77")});
    fetched(server.url("/"));
    ApplicationInfo::setCurrent({std::nullopt, std::nullopt, std::string("1.2"), std::nullopt});
    fetched(server.url("/"));
    // The identity is shared by the whole process, so it is put back before the first assertion
    // that could leave the test early.
    ApplicationInfo::setCurrent(saved);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string agent = requests[0].header("User-Agent");
    // The pattern fixes the shape and demands that no part is empty; the comparison after it ties
    // each part to the values of DeviceInfo.
    EXPECT_TRUE(std::regex_match(agent, std::regex(R"(kestrel 0\.1\.0 \([^;]+; [^;]+ [^;]+; [A-Za-z_]+\))"))) << agent;
    const DeviceInfo& device = DeviceInfo::current();
    EXPECT_EQ(agent, "kestrel 0.1.0 (" + device.model + "; " + device.systemName + " " + device.systemVersion +
                         "; " + device.localeIdentifier + ")");
    EXPECT_EQ(requests[1].header("User-Agent").rfind("Kestrel Desktop 1.2 rv:77 (", 0), 0u)
        << requests[1].header("User-Agent");
    EXPECT_FALSE(requests[2].has("User-Agent"));
}

// An HTTP error status still counts as a complete answer. The 308 here comes without a Location
// and the 401 without a challenge, so neither asks the client for a further step.
TEST_F(HttpClientTest, AnyCompleteAnswerIsNoFailureWhateverItsStatus) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& answer) {
            answer.status = std::stoi(request.matches[1]);
            answer.set_content("body of " + std::string(request.matches[1]), "text/plain");
        });
    });
    for (int status : {200, 308, 401, 404, 500, 503}) {
        HttpClient client = fetched(server.url("/status/" + std::to_string(status)));
        EXPECT_FALSE(client.failure()) << status << ": " << *client.failure();
        EXPECT_EQ(client.statusCode(), status);
        EXPECT_EQ(client.body(), "body of " + std::to_string(status));
    }
}

// Unlike the bare 401 of the test before, this one carries a WWW-Authenticate header, and that
// makes it a failure whose text mentions authentication.
TEST_F(HttpClientTest, AnAuthenticationChallengeIsAFailure) {
    RawHttpServer server(
        {Move::answer(RawHttpServer::reply("401 Unauthorized", "who?", "WWW-Authenticate: Basic realm=\"x\"\r\n"))});
    HttpClient client = fetched("http://" + server.hostPort() + "/");
    ASSERT_TRUE(client.failure());
    EXPECT_NE(client.failure()->find("authentication"), std::string::npos) << *client.failure();
}

// Four answers are played in order: gzip in one piece, gzip in two chunks, two gzip members in a
// row, and plain text. The requests do not offer gzip, so inflating has to follow the
// Content-Encoding of the answer and not what was asked for.
TEST_F(HttpClientTest, GzipBodiesAreHandedOverInflatedAlsoWhenChunked) {
    const std::string json = R"({"response": {"songs": []}})";
    const std::string packed = RawHttpServer::gzipped(json);
    std::ostringstream chunked;
    chunked << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n";
    // The cut falls inside the gzip stream, so the inflater has to carry its state from one chunk
    // to the next. Chunk sizes are written in hexadecimal, as the chunked format demands.
    const size_t half = packed.size() / 2;
    chunked << std::hex << half << "\r\n" << packed.substr(0, half) << "\r\n";
    chunked << std::hex << packed.size() - half << "\r\n" << packed.substr(half) << "\r\n0\r\n\r\n";
    RawHttpServer server({Move::answer(RawHttpServer::reply("200 OK", packed, "Content-Encoding: gzip\r\n")),
                          Move::answer(chunked.str()),
                          Move::answer(RawHttpServer::reply("200 OK", packed + packed, "Content-Encoding: x-gzip\r\n")),
                          Move::answer(RawHttpServer::reply("200 OK", "plain"))});
    const std::string url = "http://" + server.hostPort() + "/";
    EXPECT_EQ(fetched(url, false).body(), json);
    EXPECT_EQ(fetched(url, false).body(), json);
    // The body holds two complete gzip streams back to back. Stopping at the end of the first
    // would give json once instead of twice.
    EXPECT_EQ(fetched(url, false).body(), json + json);
    EXPECT_EQ(fetched(url, false).body(), "plain");
}

// The first answer is a gzip stream cut in half, the second was never gzip; each pass of the loop
// fetches one of them.
TEST_F(HttpClientTest, ADamagedGzipBodyIsAFailure) {
    const std::string packed = RawHttpServer::gzipped(std::string(1000, 'a'));
    RawHttpServer server(
        {Move::answer(RawHttpServer::reply("200 OK", packed.substr(0, packed.size() / 2), "Content-Encoding: gzip\r\n")),
         Move::answer(RawHttpServer::reply("200 OK", "not gzip at all", "Content-Encoding: gzip\r\n"))});
    const std::string url = "http://" + server.hostPort() + "/";
    for (int i = 0; i < 2; ++i) {
        HttpClient client = fetched(url, false);
        EXPECT_TRUE(client.failure()) << i;
        // Bytes inflated before the damage showed must not be handed over as if they were the
        // answer.
        EXPECT_TRUE(client.body().empty());
    }
}

// Four requests, the last from a new thread, must arrive over a single connection, so the pool
// cannot belong to one client or one thread. With "Connection: close" each of two requests needs
// its own.
TEST_F(HttpClientTest, KeepsTheConnectionOpenBetweenRequestsUnlessTheServiceCloses) {
    RawHttpServer kept({Move::answer(RawHttpServer::reply("200 OK", "one"))});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetched("http://" + kept.hostPort() + "/").body(), "one");
    // Also from a thread that was not there before (the library flow's completion thread).
    std::thread([&] { EXPECT_EQ(fetched("http://" + kept.hostPort() + "/").body(), "one"); }).join();
    EXPECT_EQ(kept.connections(), 1);

    RawHttpServer closing({Move::answer(RawHttpServer::reply("200 OK", "two", "Connection: close\r\n"))});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fetched("http://" + closing.hostPort() + "/").body(), "two");
    EXPECT_EQ(closing.connections(), 2);
}

// Each row sends three requests, and the number of connections tells whether they were reused: 1
// means that all three shared one, 3 that none was. A missing max and a max of 5 both expect no
// reuse, while a max of 100 allows it.
TEST_F(HttpClientTest, AKeepAliveHeaderLimitsTheReuse) {
    struct Case {
        std::string keepAlive;
        int pauseMs;
        int connections;
    };
    const Case cases[] = {
        {"timeout=5, max=100", 0, 1},
        {"timeout=5, max=5", 0, 3},
        {"timeout=5", 0, 3},
        {"timeout=1, max=100", 1100, 3},
        // Numbers past any clock or integer are "no limit", not an overflow.
        {"timeout=99999999999999999999, max=100", 0, 1},
        {"timeout=1000000000000, max=99999999999999999999", 0, 1},
    };
    for (const Case& c : cases) {
        RawHttpServer server({Move::answer(RawHttpServer::reply("200 OK", "k", "Keep-Alive: " + c.keepAlive + "\r\n"))});
        for (int i = 0; i < 3; ++i) {
            // The pause comes before the second and third request only. At 1100 ms it just exceeds
            // the one second of "timeout=1", so the idle connection must not be used again
            // although its max would allow it.
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
            EXPECT_EQ(fetched("http://" + server.hostPort() + "/").body(), "k");
        }
        EXPECT_EQ(server.connections(), c.connections) << c.keepAlive;
    }
}

// Data keeps arriving, so the ten seconds of silence never come about and only the limit for the
// whole exchange can end these requests. The three rows stall in the headers, in the body and
// before the final status line.
TEST_F(HttpClientTest, AServiceThatKeepsTricklingIsCutOffAtTheDeadline) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n";
    struct Case {
        const char* name;
        Move move;
    };
    const Case cases[] = {
        {"a header line now and then", Move::drip(head, "X-More: yes\r\n", 200)},
        {"a byte of the body now and then", Move::drip(head + "\r\n", "", 200)},
        {"endless 100 Continue", Move::drip("", "HTTP/1.1 100 Continue\r\n\r\n", 100)},
    };
    for (const Case& c : cases) {
        Move move = c.move;
        // The body row leaves its repeated piece empty and gets "x" here. With ten bytes announced
        // and a gap of 200 ms, the body would need about 2 s, more than the 1.5 s allowed.
        if (move.again.empty()) move.again = "x";
        RawHttpServer server({move});
        HttpClient client("http://" + server.hostPort() + "/");
        client.setDeadline(std::chrono::milliseconds(1500));
        const auto started = std::chrono::steady_clock::now();
        client.sendAndWait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(client.failure()) << c.name;
        EXPECT_TRUE(client.timedOut()) << c.name;
        EXPECT_NE(client.failure()->find("timed out"), std::string::npos) << *client.failure();
        // Five seconds leaves room for a slow machine and is still below the idle limit of ten, so
        // a pass cannot come from that limit.
        EXPECT_LT(seconds, 5.0) << c.name;
    }
}

// Both bodies are 200000 bytes against a cap of 100000. The gzipped one is tiny on the wire, since
// a run of one letter packs extremely well, so only counting the inflated bytes can catch it.
TEST_F(HttpClientTest, ABodyCapOfTheCallerHoldsAlsoAfterInflating) {
    const std::string big(200000, 'a');
    RawHttpServer plain({Move::answer(RawHttpServer::reply("200 OK", big))});
    RawHttpServer packed(
        {Move::answer(RawHttpServer::reply("200 OK", RawHttpServer::gzipped(big), "Content-Encoding: gzip\r\n"))});
    for (RawHttpServer* server : {&plain, &packed}) {
        HttpClient client("http://" + server->hostPort() + "/");
        client.setMaxBodyBytes(100000);
        client.sendAndWait();
        ASSERT_TRUE(client.failure());
        EXPECT_NE(client.failure()->find("larger than 100000 bytes"), std::string::npos) << *client.failure();
        // Going over the cap must not be reported as a timeout, since callers can tell the two
        // apart through this flag.
        EXPECT_FALSE(client.timedOut());
    }
}

// One drop is made good by a second attempt, seen as two requests on two connections. After two
// drops the client has to give up, and the waiting third answer must never be fetched.
TEST_F(HttpClientTest, ALostConnectionIsRetriedOnceOnANewConnection) {
    RawHttpServer once({Move::drop(), Move::answer(RawHttpServer::reply("200 OK", "second time"))});
    HttpClient client = fetched("http://" + once.hostPort() + "/");
    ASSERT_FALSE(client.failure()) << *client.failure();
    EXPECT_EQ(client.body(), "second time");
    EXPECT_EQ(once.requests().size(), 2u);
    EXPECT_EQ(once.connections(), 2);

    RawHttpServer twice({Move::drop(), Move::drop(), Move::answer(RawHttpServer::reply("200 OK", "too late"))});
    HttpClient failed = fetched("http://" + twice.hostPort() + "/");
    EXPECT_TRUE(failed.failure());
    EXPECT_EQ(twice.requests().size(), 2u);
}

// The answer promises 100 bytes and ends after 9. Once part of an answer has arrived the request
// is not repeated, so the server must see it just once.
TEST_F(HttpClientTest, AConnectionCutInTheMiddleOfTheAnswerIsNotRetried) {
    RawHttpServer server({Move::answerThenClose("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"), Move::drop()});
    HttpClient client = fetched("http://" + server.hostPort() + "/");
    EXPECT_TRUE(client.failure());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, NoServiceIsAFailureWithADescription) {
    int freePort;
    { RawHttpServer probe({}); freePort = probe.port(); }
    // The probe server is destroyed at the end of its block, so its port was free a moment ago and
    // the connection should be refused.
    HttpClient client = fetched("http://127.0.0.1:" + std::to_string(freePort) + "/");
    ASSERT_TRUE(client.failure());
    EXPECT_FALSE(client.failure()->empty());

    // These cover an empty URL, one without a scheme, one whose line break would otherwise add a
    // header line to the request, and one with a scheme other than HTTP, which must not return a
    // local file.
    for (const char* url : {"", "not a url", "http://127.0.0.1:1/a b\r\nX: y", "file:///etc/passwd"}) {
        HttpClient invalid = fetched(url);
        EXPECT_TRUE(invalid.failure()) << url;
        EXPECT_TRUE(invalid.body().empty()) << url;
    }
}

// The last number in the path counts the redirects still to come: /hop/301/5 redirects five times
// and then arrives, while /hop/301/6 needs one more than kMaxRedirects allows.
TEST_F(HttpClientTest, FollowsUpToFiveRedirectsOfTheFourKindsAndFailsOnTheSixth) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get(R"(/hop/(\d+)/(\d+))", [](const httplib::Request& request, httplib::Response& answer) {
            const int status = std::stoi(request.matches[1]);
            const int left = std::stoi(request.matches[2]);
            if (left == 0) return answer.set_content("arrived", "text/plain");
            answer.status = status;
            answer.set_header("Location", "/hop/" + std::to_string(status) + "/" + std::to_string(left - 1));
            answer.set_content("moved", "text/plain");
        });
    });
    for (int status : {301, 302, 303, 307}) {
        HttpClient five = fetched(server.url("/hop/" + std::to_string(status) + "/5"));
        ASSERT_FALSE(five.failure()) << status << ": " << *five.failure();
        EXPECT_EQ(five.body(), "arrived") << status;
        HttpClient six = fetched(server.url("/hop/" + std::to_string(status) + "/6"));
        ASSERT_TRUE(six.failure()) << status;
        EXPECT_NE(six.failure()->find("redirect"), std::string::npos) << *six.failure();
    }
    // Other statuses with a Location are answers in their own right.
    HttpClient permanent = fetched(server.url("/hop/308/1"));
    EXPECT_FALSE(permanent.failure());
    EXPECT_EQ(permanent.statusCode(), 308);
    EXPECT_EQ(permanent.body(), "moved");
    // Five redirects and the arrival make 6 requests. The chain of six also makes 6, as its sixth
    // redirect is received but not followed. Four statuses times 12, plus the single 308, give 49.
    EXPECT_EQ(server.requests().size(), 4u * (6 + 6) + 1);
}

// The first echo shows that the store starts empty, the second that a new client sends the cookies
// back, and the third that a new thread does too.
TEST_F(HttpClientTest, CookiesAreKeptInAPrivateFileAndSentBack) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get("/set", [](const httplib::Request&, httplib::Response& answer) {
            answer.set_header("Set-Cookie", "session=abc123; Path=/; Max-Age=3600");
            answer.set_header("Set-Cookie", "theme=dark; Path=/");
            answer.set_content("set", "text/plain");
        });
        routes.Get("/echo", [](const httplib::Request&, httplib::Response& answer) { answer.set_content("", "text/plain"); });
    });
    fetched(server.url("/echo"));
    fetched(server.url("/set"));
    fetched(server.url("/echo"));  // a new client object, as each query makes one
    std::thread([&] { fetched(server.url("/echo")); }).join();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].has("Cookie"));
    for (size_t i : {2u, 3u}) {
        const std::string cookie = requests[i].header("Cookie");
        // Either order is accepted, as the test does not depend on how the cookies are sorted.
        EXPECT_TRUE(cookie == "session=abc123; theme=dark" || cookie == "theme=dark; session=abc123") << cookie;
    }
    const std::filesystem::path file = HttpClient::cookieFile();
    EXPECT_EQ(file, sandbox.root() / "data" / "kestrel" / "cookies.txt");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // Cookies can hold session secrets, so the file must be readable and writable by its owner and
    // closed to everyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file is read while the process is still running, so the cookies must have been written
    // by now and not only at exit.
    EXPECT_NE(readFile(file).find("abc123"), std::string::npos);
}

// A cookie file prepared by hand stands in for an earlier run. Its cookie has the expiry 0, which
// marks a session cookie in this format, and it must be sent all the same.
TEST_F(HttpClientTest, CookiesWrittenByAnEarlierRunAreSent) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get("/echo", [](const httplib::Request&, httplib::Response& answer) { answer.set_content("", "text/plain"); });
    });
    {
        // cookieFile() creates the data folder on the way, so the file can be opened; the
        // enclosing block closes and flushes it before the request reads it.
        std::ofstream file(HttpClient::cookieFile());
        file << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tfrom\tearlier\n";
    }
    fetched(server.url("/echo"));

    // Another data folder is another user's store: nothing of the first one is sent.
    test::XdgSandbox other;
    // The process has already loaded the first store, so this request fails the test if cookies
    // held in memory are sent without regard to the current cookie path.
    fetched(server.url("/echo"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Cookie"), "from=earlier");
    EXPECT_FALSE(requests[1].has("Cookie"));
}

TEST_F(HttpClientTest, ACookieFileThatIsNoSmallRegularFileIsPassedOverWithoutBlocking) {
    RawHttpServer server({Move::answer(RawHttpServer::reply("200 OK", "fine"))});
    std::filesystem::create_directories(HttpClient::cookieFile().parent_path());
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A client that simply opened its cookie file would hang instead of getting its answer.
    ASSERT_EQ(mkfifo(HttpClient::cookieFile().c_str(), 0600), 0);
    HttpClient client = fetched("http://" + server.hostPort() + "/");
    ASSERT_FALSE(client.failure()) << *client.failure();
    EXPECT_EQ(client.body(), "fine");
}

// Each of two threads sends four requests that take at least 300 ms. One after another they would
// need 2400 ms, side by side about 1200 ms, so staying below 2400 ms proves that they overlapped.
TEST_F(HttpClientTest, TwoThreadsCanQueryAtOnce) {
    LoopbackHttpServer server([](httplib::Server& routes) {
        routes.Get(R"(/slow/(\d+))", [](const httplib::Request& request, httplib::Response& answer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            answer.set_content("answer " + std::string(request.matches[1]), "text/plain");
        });
    });
    std::vector<std::string> bodies(8);
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // The vector has its full size before the threads start, and each thread writes its
            // own four elements (0 to 3 and 4 to 7), so no lock is needed.
            for (int j = 0; j < 4; ++j) bodies[i * 4 + j] = fetched(server.url("/slow/" + std::to_string(i * 4 + j))).body();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bodies[i], "answer " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(8 * 300));
}

// The server takes the request and stays silent, so the client is sure to be waiting when the
// cancellation comes from the main thread.
TEST_F(HttpClientTest, ACancellationFromAnotherThreadEndsAWaitingRequestAtOnce) {
    RawHttpServer server({Move::silence(20)});
    auto cancellation = std::make_shared<HttpCancellation>();
    HttpClient client("http://" + server.hostPort() + "/");
    client.setCancellation(cancellation);
    std::chrono::steady_clock::time_point ended;
    std::thread waiting([&] {
        client.sendAndWait();
        ended = std::chrono::steady_clock::now();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Cancelling before the request has arrived would test the case where nothing is sent. The
    // five seconds keep the test from looping for ever when no request comes.
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.requests().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside curl's wait
    const auto cancelledAt = std::chrono::steady_clock::now();
    cancellation->cancel();
    waiting.join();
    // The join above makes it valid to read the time written by the other thread. Half a second is
    // far below the idle limit, so silence cannot have ended the wait.
    EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(500));
    ASSERT_TRUE(client.failure());
    EXPECT_TRUE(client.cancelled());
    EXPECT_FALSE(client.timedOut());
    EXPECT_EQ(server.requests().size(), 1u);  // not retried

    // A request sent after the cancellation is not sent at all.
    client.sendAndWait();
    // The cancellation object stays cancelled, so reusing the client reports the same outcome
    // again and the server's count does not move.
    EXPECT_TRUE(client.cancelled());
    EXPECT_EQ(server.requests().size(), 1u);

    // Requests without it go on as usual on the same pooled handles.
    RawHttpServer healthy({Move::answer(RawHttpServer::reply("200 OK", "fine"))});
    HttpClient after = fetched("http://" + healthy.hostPort() + "/");
    EXPECT_EQ(after.body(), "fine");
    EXPECT_FALSE(after.cancelled());
}

}  // namespace
}  // namespace kestrel
