/*
 * Carries one GET between the caller and the HTTP module: the settings are copied into an
 * exchange, the module performs it, and the outcome is moved back into the client's fields. When
 * no module can be loaded, its load error becomes the failure. The settings are kept, so the same
 * object can send again.
 */
#include "platform/HttpClient.h"

#include <algorithm>
#include <cctype>

#include "platform/ApplicationInfo.h"
#include "platform/DeviceInfo.h"
#include "platform/Folders.h"
#include "platform/HttpModule.h"

namespace kestrel {
namespace {

// The sizes are compared first so that std::equal cannot read past b; unsigned char keeps tolower
// defined for bytes above 127.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

HttpClient::HttpClient(std::string requestUrl) : url(std::move(requestUrl)) {}

void HttpClient::setCompressedAnswersAllowed(bool allowed) { compressedAnswersAllowed = allowed; }
// This can lower the cap but not raise it: asking for 100 MiB leaves 64 MiB.
void HttpClient::setMaxBodyBytes(size_t bytes) { maxBodyBytes = std::min(bytes, kMaxBodyBytes); }
void HttpClient::setDeadline(std::chrono::milliseconds limit) { deadline = limit; }

void HttpClient::setCancellation(std::shared_ptr<HttpCancellation> requestCancellation) {
    cancellation = std::move(requestCancellation);
}

std::filesystem::path HttpClient::cookieFile() { return Folders::dataHome() / "cookies.txt"; }

std::optional<std::string> HttpClient::header(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        if (sameIgnoringCase(key, name)) found = value;
    }
    return found;
}

void HttpClient::sendAndWait() {
    // Cleared before the early return below, so that a reused client shows nothing of its previous
    // answer when the module is missing.
    failureText.reset();
    timedOutFlag = false;
    cancelledFlag = false;
    bodyBytes.clear();
    headers.clear();
    status = 0;
    const HttpModuleApi* http = HttpModule::api();
    if (!http) {
        failureText = HttpModule::loadError();
        return;
    }
    HttpExchange exchange;
    exchange.url = url;
    exchange.compressedAnswersAllowed = compressedAnswersAllowed;
    exchange.userAgent = ApplicationInfo::current().userAgent(DeviceInfo::current());
    exchange.cookiePath = cookieFile().string();
    exchange.maxBodyBytes = maxBodyBytes;
    exchange.deadlineMilliseconds = static_cast<long>(deadline.count());
    // A bare pointer is enough, as the client's shared_ptr holds the object while performGet runs.
    exchange.cancellation = cancellation.get();
    http->performGet(exchange);
    failureText = std::move(exchange.failure);
    timedOutFlag = exchange.timedOut;
    cancelledFlag = exchange.cancelled;
    status = exchange.status;
    headers = std::move(exchange.headers);
    bodyBytes = std::move(exchange.body);
}

}  // namespace kestrel
