/*
 * Joins the API to the HTTP server through three callbacks: one answers requests, one builds the
 * JSON for an error status, and one logs each request with its duration. The other methods pass
 * straight on to the server.
 */
#include "service/IdentifyServer.h"

#include "platform/Log.h"

namespace kestrel {

IdentifyServer::IdentifyServer(ApiKeys& keys, IdentifyApi::Lookup lookup, IdentifyApi::TrackCount trackCount,
                               HttpServer::Options options)
    : api(keys, std::move(lookup), std::move(trackCount)) {
    // The handler captures this, so the object must stay at its address while requests run. api is
    // declared before http and so is destroyed after it.
    http = std::make_unique<HttpServer>(
        options, [this](const HttpRequest& request) { return api.answer(request); }, &IdentifyApi::error,
        [](const HttpRequest& request, const HttpResponse& response, std::chrono::nanoseconds took) {
            Log::line("%s %s %s %d %.2f ms", request.peer.c_str(), request.method.c_str(),
                      IdentifyApi::loggableTarget(request.target).c_str(), response.status,
                      std::chrono::duration<double, std::milli>(took).count());
        });
}

IdentifyServer::IdentifyServer(ApiKeys& keys, const Matcher& matcher, HttpServer::Options options)
    : IdentifyServer(
          keys, [&matcher](const std::vector<FPCode>& codes) { return matcher.identify(codes); },
          [&matcher] { return matcher.trackCount(); }, options) {}

uint16_t IdentifyServer::listen(const ListenAddress& address) { return http->bind(address.host, address.port); }
void IdentifyServer::start() { http->start(); }
void IdentifyServer::stop() { http->stop(); }
void IdentifyServer::wait() { http->wait(); }

}  // namespace kestrel
