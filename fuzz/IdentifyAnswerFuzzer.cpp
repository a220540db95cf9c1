// The client's reading of a service's answer on arbitrary bytes: the first byte picks the
// HTTP status and whether the rest is a gzip body, as a service may send either.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/IdentifyQuery.h"
#include "platform/Log.h"
#include "platform/http/GzipBody.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (kestrel::Log::setStderrEnabled(false), true);
    (void)quiet;
    if (size == 0) return 0;
    static constexpr long kStatuses[] = {200, 201, 204, 301, 401, 403, 404, 429, 500, 503};
    const long status = kStatuses[data[0] % 10];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x80) {
        std::string problem;
        const auto inflated = kestrel::inflateGzipBody(body, 1 << 20, problem);
        if (!inflated) return 0;
        if (inflated->size() > (1u << 20)) __builtin_trap();
        body = *inflated;
    }
    const kestrel::IdentifyAnswer answer = kestrel::answerFrom(status, body, "FUZZKEY0123456789");
    if (answer.outcome == kestrel::IdentifyAnswer::Outcome::Song && (status < 200 || status > 299)) __builtin_trap();
    if (answer.artist.size() > 2048 || answer.title.size() > 2048) __builtin_trap();
    return 0;
}
