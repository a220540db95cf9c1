#pragma once
// An HTTP/1.1 server for small GET APIs: keep-alive, many idle connections on a few
// threads (asynchronous I/O, so a connection holds no thread while it waits), limits on
// the request's size and time and on connections (in all and per address), and a stop
// that lets the answers in progress finish. The handler runs on threads of its own
// (FairWorkQueue), each address's requests in their order of arrival and the addresses
// in turn, so that answers that take CPU time neither hold up the network threads nor
// let one client starve the others. Every request refused gets its status and body.
// The network library stays inside HttpServer.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
        std::chrono::milliseconds idleTimeout{75000};    // a connection between requests
        std::chrono::milliseconds requestTimeout{10000}; // from a request's first byte to its last
        std::chrono::milliseconds stopGrace{3000};       // answers still running at a stop
        // Open connections; 0: as many as the open-file limit leaves room for. Past
        // either cap a connection gets a 503 and is closed; at the cap of all, an idle
        // connection of the most crowded address gives way to one of an address with fewer.
        size_t maxConnections = 0;
        size_t maxConnectionsPerAddress = 512;
        // Requests waiting for a handler thread (all, and of one address); past either a
        // request gets a 503. One address never holds all handler threads.
        size_t maxQueued = 1024;
        size_t maxQueuedPerAddress = 256;
        std::chrono::milliseconds refusalLogInterval{10000};  // refusals are logged once per interval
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
    // One request read from bytes with the server's own parser and limits, for tests and
    // fuzzing: the request when complete, else the status it would be refused with (0:
    // the connection would just end, as for a request cut short).
    struct ParsedRequest {
        bool complete = false;
        HttpRequest request;
        bool keepAlive = false;
        int refusal = 0;
        std::string message;
    };
    static ParsedRequest parseRequest(std::string_view bytes, const Options& options);
    // Raises the soft limit on open files to the hard one and returns it; for a server
    // with many connections, at its start.
    static size_t raiseOpenFileLimit();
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
