#pragma once
// libcurl with its TLS, Kerberos, LDAP and SSH libraries (some 30 of them) lives in a
// shared module of ours (libkestrel-http.so), loaded by the first request: loading them
// all costs several milliseconds at every start of kestrel, most of whose runs send
// nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/HttpCancellation.h"

namespace kestrel {

// One GET: what to send, and what came back.
struct HttpExchange {
    std::string url;
    bool compressedAnswersAllowed = true;
    std::optional<std::string> userAgent;
    std::string cookiePath;
    size_t maxBodyBytes = 64u << 20;        // also after inflating
    long deadlineMilliseconds = 30000;      // the whole exchange, redirects and retry included
    HttpCancellation* cancellation = nullptr;  // may be null

    std::optional<std::string> failure;  // nothing when a complete answer arrived
    bool timedOut = false;               // the failure was silence or the deadline
    bool cancelled = false;              // the failure was the cancellation
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // inflated
};

inline constexpr uint32_t kHttpModuleVersion = 3;

struct HttpModuleApi {
    uint32_t version;
    void (*performGet)(HttpExchange& exchange);
};

class HttpModule {
public:
    static constexpr const char* kFileName = "libkestrel-http.so";
    static constexpr const char* kEntryPoint = "kestrel_http_module";

    // The module's table, loaded on the first call; null when no usable module was
    // found, and then why in loadError(). Thread-safe.
    static const HttpModuleApi* api();
    static std::string loadError();
};

}  // namespace kestrel

// Returns the module's table; typed as ModuleLoader calls every entry point, since a
// call through a pointer of another function type is undefined.
extern "C" const void* kestrel_http_module();
