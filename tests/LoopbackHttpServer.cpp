#include "tests/LoopbackHttpServer.h"

#include <chrono>
#include <stdexcept>

namespace kestrel::test {

std::string LoopbackHttpServer::Seen::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

LoopbackHttpServer::LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes) {
    // Recorded before routing, so that a request is on the list before its answer leaves.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({request.method, request.version, request.target, request.path, request.headers,
                        request.remote_port});
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A short idle time-out lets stop() return soon after the last request.
    server.set_keep_alive_timeout(1);
    routes(server);
    listenPort = server.bind_to_any_port("127.0.0.1");
    if (listenPort <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would wait for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
    server.stop();
    thread.join();
}

std::vector<LoopbackHttpServer::Seen> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

}  // namespace kestrel::test
