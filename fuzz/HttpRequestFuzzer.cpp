// The service's request parser and its API on arbitrary bytes: the request head with the
// server's limits, then the query string of what it accepts, answered and logged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/HttpServer.h"
#include "platform/Log.h"
#include "service/ApiKeys.h"
#include "service/IdentifyApi.h"

namespace {

kestrel::ApiKeys& keys() {
    static kestrel::ApiKeys* instance = [] {
        const auto path = std::filesystem::temp_directory_path() / "kestrel-fuzz-api-keys";
        std::ofstream(path) << "FUZZKEY0123456789\n";
        kestrel::Log::setStderrEnabled(false);
        return new kestrel::ApiKeys(path);
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kestrel::HttpServer::ParsedRequest parsed = kestrel::HttpServer::parseRequest(
        std::string_view(reinterpret_cast<const char*>(data), size), kestrel::HttpServer::Options{});
    if (!parsed.complete) {
        if (parsed.refusal) kestrel::IdentifyApi::error(parsed.refusal, parsed.message);
        return 0;
    }
    static kestrel::IdentifyApi api(
        keys(), [](const std::vector<kestrel::FPCode>& codes) {
            return std::vector<kestrel::Match>(codes.empty() ? 0 : 1);
        },
        [] { return size_t{1}; });
    const kestrel::HttpResponse answer = api.answer(parsed.request);
    if (answer.status < 200 || answer.status > 599) __builtin_trap();
    kestrel::IdentifyApi::loggableTarget(parsed.request.target);
    return 0;
}
