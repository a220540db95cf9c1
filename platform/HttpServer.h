#pragma once
// An HTTP/1.1 server for small GET APIs: keep-alive, any number of idle connections on a
// few threads (asynchronous I/O, so a connection holds no thread while it waits), limits
// on the request's size and time, and a stop that lets the answers in progress finish.
// The handler runs on a pool of its own, in the order the requests arrived, so that
// answers that take CPU time neither hold up the network threads nor overtake each other.
// The network library stays inside HttpServer.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string peer;    // address:port of the client
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
public:
    struct Options {
        unsigned threads = 0;                   // handler threads; 0: one per core
        unsigned networkThreads = 2;
        size_t maxTargetBytes = 64 * 1024;      // longer request targets get 414
        size_t maxHeaderBytes = 80 * 1024;      // request line and header fields together
        size_t maxBodyBytes = 64 * 1024;        // GET requests carry none
        std::chrono::milliseconds idleTimeout{75000};  // a connection between requests
        std::chrono::milliseconds stopGrace{3000};     // answers still running at a stop
    };
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Makes the answers the server gives by itself (a request too long, malformed, ...).
    using ErrorAnswer = std::function<HttpResponse(int status, const std::string& message)>;
    // Told of every answer, with the time from the request's arrival to the answer.
    using Observer = std::function<void(const HttpRequest&, const HttpResponse&, std::chrono::nanoseconds)>;

    HttpServer(Options options, Handler handler, ErrorAnswer errorAnswer, Observer observer = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds to an IPv4 or IPv6 address literal and a port (0: any free one) and returns the
    // port. Throws std::runtime_error with a clear message.
    uint16_t bind(const std::string& address, uint16_t port);
    // Starts serving on background threads.
    void start();
    // Stops taking connections, closes the idle ones and ends the others after their
    // answer (or after the grace time). Safe from any thread, also more than once.
    void stop();
    // Waits until the server has stopped.
    void wait();

    const Options& options() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace kestrel
