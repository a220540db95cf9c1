#pragma once
// The identification service on the network: the API behind the HTTP server, with one
// log line per request (never the key).
#include <cstdint>
#include <memory>

#include "platform/HttpServer.h"
#include "service/ApiKeys.h"
#include "service/IdentifyApi.h"
#include "service/ListenAddress.h"
#include "service/Matcher.h"

namespace kestrel {

class IdentifyServer {
public:
    IdentifyServer(ApiKeys& keys, IdentifyApi::Lookup lookup, IdentifyApi::TrackCount trackCount,
                   HttpServer::Options options = {});
    // The matcher must outlive the server.
    IdentifyServer(ApiKeys& keys, const Matcher& matcher, HttpServer::Options options = {});

    // Binds and returns the port (useful with port 0); throws std::runtime_error.
    uint16_t listen(const ListenAddress& address);
    void start();
    void stop();
    void wait();
    // The transport's limits as in force (defaults filled in).
    const HttpServer::Options& httpOptions() const { return http->options(); }

private:
    IdentifyApi api;
    std::unique_ptr<HttpServer> http;
};

}  // namespace kestrel
