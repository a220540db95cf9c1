#pragma once
// A real HTTP server (cpp-httplib) on 127.0.0.1 for the tests of the HTTP client and the
// identify query: the test gives it its routes and reads back what each request carried.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::test {

class LoopbackHttpServer {
public:
    struct Seen {
        std::string method;
        std::string version;
        std::string target;  // path and query exactly as sent
        std::string path;
        httplib::Headers headers;
        int remotePort = -1;  // tells the connections apart
        bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
        std::string header(const std::string& name) const;
    };

    explicit LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return listenPort; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(listenPort); }
    std::string url(const std::string& target) const { return "http://" + hostPort() + target; }
    std::vector<Seen> requests() const;

private:
    httplib::Server server;
    int listenPort = 0;
    mutable std::mutex mutex;
    std::vector<Seen> seen;
    std::thread thread;
};

}  // namespace kestrel::test
