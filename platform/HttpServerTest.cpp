/*
 * Drives a real HttpServer over loopback sockets and checks what a client sees: answers, refusals,
 * timeouts, fairness between addresses and shutdown. Most tests start an EchoServer, which binds a
 * free port and begins serving; a RawHttpConnection then sends raw bytes to that port and reads
 * the answers back. The tests of ordering and queueing build an HttpServer with a handler of their
 * own. Where a test needs other limits it sets them in HttpServer::Options before the server is
 * built. Handlers run while the test body goes on, so what both touch is atomic, under a mutex or
 * behind a future.
 */
#include "platform/HttpServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>

#include "tests/LogLines.h"
#include "tests/RawHttp.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::RawHttpConnection;
using test::rawGet;

// Passed to each server here as the builder of its error answers. It sets no headers, so the
// Retry-After that the 503 tests look for has to come from the server itself.
HttpResponse errorAnswer(int status, const std::string& message) {
    return HttpResponse{status, "text/plain", "error: " + message, {}};
}

// A server on an ephemeral loopback port that echoes the target, and can be told to
// take its time or to fail.
struct EchoServer {
    // Both counters are declared before the server and so destroyed after it: the handler reaches
    // them through `this` for as long as the server lives. They are atomic because the test thread
    // reads and sets them while handlers run.
    std::atomic<int> requests{0};
    std::atomic<int> slowMillis{0};
    std::unique_ptr<HttpServer> server;
    uint16_t port = 0;

    // The server is already serving when the constructor returns, so a test can connect to `port`
    // at once. The handler keeps `this`, which ties it to this very object.
    explicit EchoServer(HttpServer::Options options = {}) {
        server = std::make_unique<HttpServer>(
            options,
            [this](const HttpRequest& request) {
                // Counted on entry, before any delay or exception, so a test can tell that a
                // handler has begun and not just that it has finished.
                ++requests;
                if (request.target == "/throw") throw std::runtime_error("handler failed");
                // 64 << 20 is 64 MiB, far more than socket buffers usually take, so a client that
                // does not read leaves the server with bytes it cannot write.
                if (request.target == "/big") return HttpResponse{200, "text/plain", std::string(64 << 20, 'x'), {}};
                if (slowMillis) std::this_thread::sleep_for(std::chrono::milliseconds(slowMillis.load()));
                return HttpResponse{200, "text/plain", request.method + " " + request.target, {{"X-Test", "yes"}}};
            },
            errorAnswer);
        // Port 0 lets the system choose a free port, and bind returns the one it chose. Fixed
        // ports could collide between test runs.
        port = server->bind("127.0.0.1", 0);
        server->start();
    }
};

// Sends one request after another, then two in a single write, then one that asks to close, all on
// the same socket. Any early close by the server would make a later step fail.
TEST(HttpServer, AnswersSeveralRequestsOnOneKeptAliveConnectionAlsoPipelined) {
    EchoServer echo;
    RawHttpConnection connection(echo.port);
    for (const char* target : {"/a", "/b?x=1"}) {
        ASSERT_TRUE(connection.sendGet(target));
        const auto response = connection.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, std::string("GET ") + target);
        // The handler wrote "X-Test"; the reader's header map is looked up in lower case
        // throughout these tests.
        EXPECT_EQ(response->headers.at("x-test"), "yes");
        EXPECT_EQ(response->headers.count("connection"), 0u);  // HTTP/1.1: kept alive by default
    }
    // Both requests leave in one send, so the second may already be in the server's buffer while
    // the first is handled. The answers must still come back separately and in the order of the
    // requests.
    ASSERT_TRUE(connection.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(connection.read()->body, "GET /c");
    EXPECT_EQ(connection.read()->body, "GET /d");
    // A client that asks for the end gets it after the answer.
    ASSERT_TRUE(connection.send("GET /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto last = connection.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->headers.at("connection"), "close");
    EXPECT_TRUE(connection.closedByPeer());
}

// Tries the default limits from both sides. The target counts its leading slash: "/" plus 65535
// letters is 65536 bytes and passes, one letter more gives 414. For header fields 79 KiB still
// passes and 100 KiB gives 431. The POST sends no body at all, so its 413 has to follow from the
// Content-Length alone.
TEST(HttpServer, RefusesRequestsPastTheLimitsAndKeepsTheLegalOnes) {
    EchoServer echo;
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"target just within the limit", "GET /" + std::string(64 * 1024 - 1, 'a') + " HTTP/1.1\r\n\r\n", 200},
        {"target over the limit", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"request line far over the limit", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"header fields too long", "GET / HTTP/1.1\r\nX: " + std::string(100 * 1024, 'b') + "\r\n\r\n", 431},
        {"one header field of 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'b') + "\r\n\r\n", 200},
        {"one header field of 79 KiB", "GET / HTTP/1.1\r\nX: " + std::string(79 * 1024, 'b') + "\r\n\r\n", 200},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\n\r\n", 400},
        {"body too large", "POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 413},
        {"handler throws", "GET /throw HTTP/1.1\r\n\r\n", 500},
    };
    // Each case has a connection of its own, because a refusal closes the one it came on.
    for (const auto& c : cases) {
        RawHttpConnection connection(echo.port);
        // The result is not checked: the server may refuse and close before it has taken all of a
        // long request, and the answer read next is what counts.
        connection.send(c.request);
        const auto response = connection.read();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name << ": " << response->body;
        // After a refusal the rest of the input cannot be relied on to start at a new request, so
        // the connection must end. An ordinary answer and a failed handler are not held to that.
        if (c.status != 200 && c.status != 500) {
            EXPECT_TRUE(connection.closedByPeer()) << c.name;
        }
    }
    // None of the refusals, nor the exception from the handler, may have brought the server down.
    EXPECT_EQ(rawGet(echo.port, "/still-there")->status, 200);
}

// With 250 connections on 2 threads, a server that tied a thread to each connection would answer
// two of them and leave the rest waiting. The connections share one address, so the default limits
// have to admit that many from it.
TEST(HttpServer, ServesManyOpenConnectionsOnFewThreads) {
    HttpServer::Options options;
    options.threads = 2;
    EchoServer echo(options);
    constexpr int kConnections = 250;
    std::vector<std::unique_ptr<RawHttpConnection>> connections;
    for (int i = 0; i < kConnections; ++i) connections.push_back(std::make_unique<RawHttpConnection>(echo.port));
    // Every connection stays open and gets its answers, in two rounds.
    for (int round = 0; round < 2; ++round) {
        // All requests of a round are sent before the first answer is read, so up to 250 are
        // outstanding at once.
        for (int i = 0; i < kConnections; ++i) {
            ASSERT_TRUE(connections[i]->sendGet(std::string("/").append(std::to_string(i))));
        }
        for (int i = 0; i < kConnections; ++i) {
            const auto response = connections[i]->read(5s);
            ASSERT_TRUE(response) << i;
            EXPECT_EQ(response->body, std::string("GET /").append(std::to_string(i)));
        }
    }
    // Two rounds of 250 make 500 handler calls: no request was dropped and none was handled twice.
    EXPECT_EQ(echo.requests, 2 * kConnections);
}

// A single worker makes the order of handling visible: the handler records each target as it
// starts. Requests arrive every 15 ms and take 20 ms each, so the queue grows; after 20 of them
// about 400 - 300 = 100 ms of work is still waiting.
TEST(HttpServer, HandlesRequestsInTheirOrderOfArrivalAndStaysResponsiveWhileBusy) {
    HttpServer::Options options;
    options.threads = 1;
    // The mutex and the list come before the server, so they outlive it; the handler holds
    // references to both.
    std::mutex mutex;
    std::vector<std::string> order;
    HttpServer server(
        options,
        [&](const HttpRequest& request) {
            {
                // The lock covers only the recording. Held through the sleep as well, it would
                // also block the test thread's read of the list.
                std::lock_guard lock(mutex);
                order.push_back(request.target);
            }
            std::this_thread::sleep_for(20ms);
            return HttpResponse{200, "text/plain", request.target, {}};
        },
        errorAnswer);
    const uint16_t port = server.bind("127.0.0.1", 0);
    server.start();
    std::vector<std::unique_ptr<RawHttpConnection>> connections;
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        connections.push_back(std::make_unique<RawHttpConnection>(port));
        sent.push_back(std::string("/").append(std::to_string(i)));
        ASSERT_TRUE(connections.back()->sendGet(sent.back()));
        std::this_thread::sleep_for(15ms);  // arrivals far enough apart to have an order
    }
    // The handler is busy for a while yet; what the network side answers by itself is not held up.
    const auto before = std::chrono::steady_clock::now();
    RawHttpConnection tooLong(port);
    // Over the 64 KiB target limit, so the refusal needs no handler and must not queue behind the
    // requests waiting for one.
    tooLong.send("GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n");
    const auto refused = tooLong.read(2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 414);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 150ms);

    // Each handler records its target before it answers, so once all 20 answers are read the list
    // is complete.
    for (auto& connection : connections) ASSERT_TRUE(connection->read(5s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, sent);
}

// Holds one idle connection and one whose handler is asleep, then stops the server. The idle one
// must close, the running answer must arrive whole, and new connections must fail.
TEST(HttpServer, StopClosesIdleConnectionsAndLetsRunningAnswersFinish) {
    EchoServer echo;
    RawHttpConnection idle(echo.port);
    ASSERT_TRUE(idle.sendGet("/warm"));
    ASSERT_TRUE(idle.read());

    // Set only after "/warm" was answered, so that just the second request is slow. Its 500 ms
    // leave time to call stop while it runs.
    echo.slowMillis = 500;
    RawHttpConnection busy(echo.port);
    ASSERT_TRUE(busy.sendGet("/slow"));
    // Stop only once the slow handler runs; a loaded machine may take a while to get there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (echo.requests < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(echo.requests, 2);
    const auto stopped = std::chrono::steady_clock::now();
    echo.server->stop();
    echo.server->stop();  // harmless twice

    EXPECT_TRUE(idle.closedByPeer(2s));
    const auto answer = busy.read(3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "GET /slow");
    // The client did not ask for a close; the server announces it because it is stopping.
    EXPECT_EQ(answer->headers.at("connection"), "close");
    echo.server->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    // After wait has returned nothing listens on the port any more, so connecting itself fails.
    EXPECT_THROW(RawHttpConnection{echo.port}, std::runtime_error);
}

// The counterpart of the test before: an answer that cannot finish must not hold up the shutdown.
// With 200 ms of grace, wait has to return well within 1500 ms although most of the 64 MiB was
// never read.
TEST(HttpServer, GivesUpOnAnswersThatOutlastTheGraceTime) {
    HttpServer::Options options;
    options.stopGrace = 200ms;
    EchoServer echo(options);
    // A client that never reads a big answer keeps its connection busy writing.
    RawHttpConnection stalled(echo.port);
    ASSERT_TRUE(stalled.sendGet("/big"));
    // Gives the handler time to build the answer and the server time to fill the socket buffers,
    // so that stop meets a write in progress.
    std::this_thread::sleep_for(200ms);
    const auto stopped = std::chrono::steady_clock::now();
    echo.server->stop();
    echo.server->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
}

// The request line arrives but the blank line that ends the header never does, so no handler runs
// and only a timeout can end the connection.
TEST(HttpServer, ClosesConnectionsThatStayIdle) {
    HttpServer::Options options;
    options.idleTimeout = 300ms;
    EchoServer echo(options);
    RawHttpConnection slow(echo.port);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));  // and never the rest
    EXPECT_TRUE(slow.closedByPeer(2s));
}

TEST(HttpServer, CapsConnectionsPerAddressAndInAllWithAnAnswerAndOneLogLine) {
    // Declared before the server, so it is still there for lines written while the server shuts
    // down.
    test::LogLines log;
    HttpServer::Options options;
    options.maxConnections = 8;
    options.maxConnectionsPerAddress = 5;
    EchoServer echo(options);
    // A full round trip proves that the server has admitted the connection. A successful connect
    // alone does not, since the system completes it before the server decides.
    auto served = [&](RawHttpConnection& connection) {
        if (!connection.sendGet("/hi")) return false;
        const auto answer = connection.read(5s);
        return answer && answer->status == 200;
    };
    // Sends nothing before reading: the refusal comes for the connection itself, not for a
    // request.
    auto refused = [&](const char* from) {
        RawHttpConnection connection(echo.port, from);
        const auto answer = connection.read(5s);
        return answer && answer->status == 503 && answer->headers.count("retry-after") && !answer->body.empty() &&
               connection.closedByPeer();
    };
    std::vector<std::unique_ptr<RawHttpConnection>> open;
    for (int i = 0; i < 5; ++i) {
        open.push_back(std::make_unique<RawHttpConnection>(echo.port, "127.0.0.1"));
        ASSERT_TRUE(served(*open.back())) << i;
    }
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(refused("127.0.0.1")) << "one address past its cap";
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<RawHttpConnection>(echo.port, "127.0.0.2"));
        ASSERT_TRUE(served(*open.back())) << "another address gets in";
    }
    // At the cap of all, the most crowded address gives way: an idle connection of it closes.
    RawHttpConnection newcomer(echo.port, "127.0.0.3");
    EXPECT_TRUE(served(newcomer)) << "a newcomer is kept out by a crowded address";
    std::vector<size_t> closed;
    for (size_t i = 0; i < 5; ++i) {
        if (open[i]->closedByPeer(100ms)) closed.push_back(i);
    }
    ASSERT_EQ(closed.size(), 1u) << "one of the crowded address's connections gave way";
    // A connection that ends makes room again.
    open.erase(open.begin() + (closed[0] == 0 ? 1 : 0));
    // The server learns of the closed socket in its own time, so the test tries again every 20 ms,
    // up to 100 times.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 100) << "the freed place never came back";
        RawHttpConnection again(echo.port, "127.0.0.1");
        if (served(again)) break;
        std::this_thread::sleep_for(20ms);
    }
    // More than ten connections were refused in a short time. At least one line must say so, and
    // up to 3 are allowed in case the run spans more than one interval.
    size_t lines = 0;
    for (const std::string& line : log.all()) lines += line.find("refused") != std::string::npos;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << "a flood of refusals is logged once per interval";
}

// With 3 places held by three addresses, nobody is more crowded than anyone else. Closing one to
// admit a fourth would only swap one client for another, so the late one gets the 503.
TEST(HttpServer, AtTheCapOfAllConnectionsAddressesOfEqualShareAreRefused) {
    HttpServer::Options options;
    options.maxConnections = 3;
    EchoServer echo(options);
    std::vector<std::unique_ptr<RawHttpConnection>> open;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        open.push_back(std::make_unique<RawHttpConnection>(echo.port, from));
        ASSERT_TRUE(open.back()->sendGet("/hi"));
        ASSERT_TRUE(open.back()->read(5s));
    }
    RawHttpConnection late(echo.port, "127.0.0.4");
    const auto answer = late.read(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_TRUE(late.closedByPeer());
    for (auto& connection : open) EXPECT_FALSE(connection->closedByPeer(50ms)) << "one gave way for an equal";
}

// Covers three situations under a 300 ms request timeout: a client that sends nothing, one that
// keeps sending but too slowly, and one that pauses between whole requests.
TEST(HttpServer, AConnectionMustSendItsRequestWithinTheRequestTimeout) {
    HttpServer::Options options;
    options.requestTimeout = 300ms;
    EchoServer echo(options);
    RawHttpConnection silent(echo.port);
    EXPECT_TRUE(silent.closedByPeer(3s)) << "a new connection that sends nothing";

    RawHttpConnection trickle(echo.port);
    const std::string request = "GET /slowly HTTP/1.1\r\nHost: x\r\n\r\n";
    bool closed = false;
    // The request has 33 bytes, so at 50 ms each it would take about 1.6 s. Each byte is activity,
    // so a timeout restarted by every byte would never fire; the limit must run over the whole
    // request.
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        closed = !trickle.send(request.substr(i, 1));
        std::this_thread::sleep_for(50ms);
    }
    // The close shows either as a failed send during the loop or, if the sends still went through,
    // as the end of the stream afterwards.
    EXPECT_TRUE(closed || trickle.closedByPeer(3s)) << "a request sent a byte at a time";

    // Between requests a kept-alive connection waits for the idle timeout, not the request's.
    RawHttpConnection kept(echo.port);
    ASSERT_TRUE(kept.sendGet("/one"));
    ASSERT_TRUE(kept.read(3s));
    // Longer than the 300 ms request timeout, so a server that applied it between requests would
    // have closed by now.
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(kept.sendGet("/two"));
    const auto second = kept.read(3s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET /two");
}

// Five requests from one address meet a gate that holds their handlers. With 2 threads and a queue
// of 3 per address, one runs, three wait and the fifth gets a 503, while the second thread stays
// free for others.
TEST(HttpServer, OneAddressNeverHoldsEveryWorkerAndAFullQueueAnswers503) {
    HttpServer::Options options;
    options.threads = 2;
    options.maxQueuedPerAddress = 3;
    std::promise<void> open;
    // A shared future, because several handlers may wait for the same gate, and it stays open once
    // set. The handler holds its own copy.
    std::shared_future<void> gate = open.get_future().share();
    HttpServer server(
        options,
        [gate](const HttpRequest& request) {
            if (request.target == "/held") gate.wait();
            return HttpResponse{200, "text/plain", request.target, {}};
        },
        errorAnswer);
    // Opened on every way out (and before the server goes), so that a failed check cannot
    // leave the handlers waiting.
    struct Opener {
        std::promise<void>& promise;
        bool opened = false;
        void operator()() {
            // Setting a promise twice throws, and the destructor runs after the explicit call too,
            // so the flag lets only the first call through.
            if (!opened) promise.set_value();
            opened = true;
        }
        ~Opener() { (*this)(); }
    } opener{open};
    const uint16_t port = server.bind("127.0.0.1", 0);
    server.start();

    // One runs, three wait and one more of that address is turned away at once, whichever
    // of the five the server reads last.
    std::vector<std::unique_ptr<RawHttpConnection>> greedy;
    for (int i = 0; i < 5; ++i) {
        greedy.push_back(std::make_unique<RawHttpConnection>(port, "127.0.0.2"));
        ASSERT_TRUE(greedy.back()->sendGet("/held"));
    }
    std::optional<test::RawResponse> busy;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Any of the five may be the one refused, so each is polled for 50 ms in turn until one has an
    // answer. It is then removed, and the four left are those read after the gate opens.
    while (!busy && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < greedy.size() && !busy; ++i) {
            busy = greedy[i]->read(50ms);
            if (busy) greedy.erase(greedy.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    ASSERT_TRUE(busy) << "no request was turned away";
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->headers.count("retry-after"), 1u);

    // Another client is answered while the first one's requests are held.
    RawHttpConnection other(port, "127.0.0.1");
    ASSERT_TRUE(other.sendGet("/quick"));
    const auto quick = other.read(3s);
    ASSERT_TRUE(quick) << "one address holds every worker";
    EXPECT_EQ(quick->body, "/quick");

    // Three were queued behind the one running (or a fourth refused too, when the next
    // came before a thread took the first).
    opener();
    int served = 0;
    for (auto& connection : greedy) {
        const auto answer = connection->read(5s);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->status == 200 || answer->status == 503) << answer->status;
        served += answer->status == 200;
    }
    // Usually all four are served. If the queue filled before a thread took the first request, two
    // were refused and 3 remain.
    EXPECT_GE(served, 3);
    server.stop();
    server.wait();
}

// Checks the parser without a socket. A case ends in one of three ways: complete, refused with a
// status, or incomplete with refusal 0, which means that more bytes are needed. Sizes match the
// limits the server itself applies under the same options.
TEST(HttpServer, ParseRequestReadsAsTheServerReads) {
    const HttpServer::Options options;
    struct Case {
        std::string bytes;
        bool complete;
        int refusal;
    };
    const Case cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", true, 0},
        {"GET /a HTTP/1.1\r\nX: " + std::string(70 * 1024, 'b') + "\r\n\r\n", true, 0},
        {"GET /a HTTP/1.1\r\nX: " + std::string(100 * 1024, 'b') + "\r\n\r\n", false, 431},
        {"GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", false, 414},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", false, 0},
        {"HELLO\r\n\r\n", false, 400},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const HttpServer::ParsedRequest parsed = HttpServer::parseRequest(c.bytes, options);
        EXPECT_EQ(parsed.complete, c.complete) << c.bytes.substr(0, 40);
        EXPECT_EQ(parsed.refusal, c.refusal) << c.bytes.substr(0, 40) << parsed.message;
    }
    const auto parsed = HttpServer::parseRequest("GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", options);
    EXPECT_EQ(parsed.request.method, "GET");
    EXPECT_EQ(parsed.request.target, "/a?b=1");
    EXPECT_TRUE(parsed.keepAlive);
}

// The soft limit must now equal the hard one, and the returned number must agree with what the
// system reports. An unlimited value is returned as SIZE_MAX. The limit belongs to the process, so
// it stays raised for tests that run later.
TEST(HttpServer, RaisesTheOpenFileLimitToTheHardOne) {
    const size_t limit = HttpServer::raiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    EXPECT_EQ(limit, now.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(now.rlim_cur));
}

TEST(HttpServer, RefusesAddressesItCannotListenOn) {
    EchoServer echo;
    HttpServer other({}, [](const HttpRequest&) { return HttpResponse{}; }, errorAnswer);
    EXPECT_THROW(other.bind("127.0.0.1", echo.port), std::runtime_error);  // taken
    EXPECT_THROW(other.bind("localhost", 0), std::runtime_error);           // no literal
    EXPECT_THROW(other.bind("192.0.2.1", 0), std::runtime_error);           // not ours
}

}  // namespace
}  // namespace kestrel
