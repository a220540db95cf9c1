#pragma once
// The identification service's API, apart from the transport: the identify request of
// the clients, the health check, and the JSON answer for every error. Each answer has
// one envelope, {"response": {"status": {"code", "message", "version"}, ...}}, with code 0
// for success.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "codegen/Fingerprint.h"
#include "platform/HttpServer.h"
#include "service/ApiKeys.h"
#include "service/Matcher.h"

namespace kestrel {

class IdentifyApi {
public:
    static constexpr const char* kIdentifyPath = "/api/v4/song/identify";
    static constexpr const char* kHealthPath = "/health";
    static constexpr const char* kCodeVersion = "4.11";
    static constexpr size_t kMaxSongs = 5;

    // The codes of the status envelope.
    enum StatusCode {
        kSuccess = 0,
        kBadKey = 1,         // api_key missing or unknown
        kBadVersion = 2,     // version missing or other than 4.11
        kBadCode = 3,        // code missing or no code string
        kBadRequest = 4,     // anything else the request gets wrong
        kNotFound = 5,
        kBadMethod = 6,
        kTooLarge = 7,
        kInternalError = 8,
    };

    using Lookup = std::function<std::vector<Match>(const std::vector<FPCode>&)>;
    using TrackCount = std::function<size_t()>;

    IdentifyApi(ApiKeys& keys, Lookup lookup, TrackCount trackCount);

    HttpResponse answer(const HttpRequest& request);

    // The JSON error answer for an HTTP status (also those the transport makes itself).
    static HttpResponse error(int httpStatus, const std::string& message);
    // The target as it may be logged: the api_key masked, the code shown by its length,
    // bytes that are not printable escaped, long texts cut.
    static std::string loggableTarget(const std::string& target);

private:
    HttpResponse identify(const std::string& query);

    ApiKeys& keys;
    Lookup lookup;
    TrackCount trackCount;
};

}  // namespace kestrel
