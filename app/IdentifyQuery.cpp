#include "app/IdentifyQuery.h"

#include <nlohmann/json.hpp>

#include "platform/HttpClient.h"
#include "platform/Log.h"

namespace kestrel {
namespace {

using Json = nlohmann::json;

// What the log shows for a value that is not there, and for a title or artist that is
// missing or no text.
constexpr const char* kMissing = "(null)";
// An identify answer holds a few songs: far more than that is no answer of a service,
// and these bound what the parser may build whatever the body holds.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr size_t kMaxElements = 10000;     // values of all kinds together
constexpr size_t kMaxTextBytes = 64 * 1024;  // one string or key
// Deeper answers are not JSON to us: writing them back out would exhaust the stack.
constexpr int kMaxDepth = 512;
// What is kept of a title or artist, and of the answer in the log.
constexpr size_t kMaxShownBytes = 1024;
constexpr size_t kMaxLoggedBytes = 4096;

IdentifyAnswer someError(IdentifyFailure failure, std::string detail) {
    return {IdentifyAnswer::Outcome::Error, "some error", {}, {}, failure, std::move(detail)};
}

// The key never reaches the log, even when a service or a library quotes it.
std::string withoutKey(std::string text, const std::string& key) {
    if (key.empty()) return text;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 5)) text.replace(at, key.size(), "*****");
    return text;
}

// At most `bytes` bytes, cut at a character boundary, "..." marking the cut.
std::string clipped(std::string text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "...";
}

// Counts what the parser would build and stops it at the first limit passed, before
// anything is built.
class BoundedShape : public nlohmann::json_sax<Json> {
public:
    bool null() override { return count(); }
    bool boolean(bool) override { return count(); }
    bool number_integer(number_integer_t) override { return count(); }
    bool number_unsigned(number_unsigned_t) override { return count(); }
    bool number_float(number_float_t, const string_t&) override { return count(); }
    bool string(string_t& text) override { return count() && fits(text); }
    bool binary(binary_t&) override { return count(); }
    bool start_object(std::size_t) override { return count() && deeper(); }
    bool key(string_t& text) override { return fits(text); }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return count() && deeper(); }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool count() { return refuse(++elements > kMaxElements); }
    bool fits(const string_t& text) { return refuse(text.size() > kMaxTextBytes); }
    bool deeper() { return refuse(++depth > kMaxDepth); }
    static bool refuse(bool over) { return !over; }
    size_t elements = 0;
    int depth = 0;
};

// An object or an array; nothing for anything else (a bare value, no JSON, no UTF-8, an
// answer past the limits).
std::optional<Json> parsed(const std::string& text) {
    BoundedShape shape;
    if (!Json::sax_parse(text, &shape)) return std::nullopt;
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
    return value;
}

std::string textOf(const Json& song, const char* key) {
    const auto found = song.find(key);
    return found != song.end() && found->is_string() ? clipped(found->get<std::string>(), kMaxShownBytes) : kMissing;
}

// The answer's response.status: its code (0 when it gives none) and message.
struct ServiceStatus {
    long long code = 0;
    std::string message;
};
ServiceStatus serviceStatus(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object()) return {};
    const auto response = answer->find("response");
    if (response == answer->end() || !response->is_object()) return {};
    const auto status = response->find("status");
    if (status == response->end() || !status->is_object()) return {};
    ServiceStatus result;
    const auto code = status->find("code");
    if (code != status->end() && code->is_number_integer()) result.code = code->get<long long>();
    const auto message = status->find("message");
    if (message != status->end() && message->is_string()) result.message = clipped(message->get<std::string>(), 200);
    return result;
}

// A refusal or failure: by the HTTP status first, then by the envelope's code (1 is a
// key refused).
IdentifyFailure failureFor(long httpStatus, long long serviceCode) {
    if (httpStatus == 401 || httpStatus == 403) return IdentifyFailure::KeyRefused;
    if (httpStatus == 429 || httpStatus == 503) return IdentifyFailure::ServiceBusy;
    if (httpStatus < 200 || httpStatus > 299) return IdentifyFailure::ServiceFailed;
    return serviceCode == 1 ? IdentifyFailure::KeyRefused : IdentifyFailure::ServiceFailed;
}

}  // namespace

const char* describe(IdentifyFailure failure) {
    switch (failure) {
    case IdentifyFailure::None: return "no failure";
    case IdentifyFailure::BadSettings: return "the service host or API key is not set right";
    case IdentifyFailure::Unreachable: return "the service cannot be reached";
    case IdentifyFailure::TimedOut: return "the service took too long to answer";
    case IdentifyFailure::KeyRefused: return "the service refused the API key";
    case IdentifyFailure::ServiceBusy: return "the service is too busy to answer now";
    case IdentifyFailure::ServiceFailed: return "the service could not answer the request";
    case IdentifyFailure::BadAnswer: return "the service's answer could not be read";
    case IdentifyFailure::Abandoned: return "the identification was abandoned";
    }
    return "unknown failure";
}

std::string identifyUrl(const std::string& codeString, const Settings& settings) {
    return "http://" + settings.serviceHost + "/api/v4/song/identify?api_key=" + settings.apiKey +
           "&version=4.11&code=" + codeString;
}

IdentifyAnswer identifySong(const std::string& codeString, const Settings& settings,
                            std::shared_ptr<HttpCancellation> cancellation) {
    Log::line("Done %s", codeString.c_str());
    // A host or key of the wrong form could change the request itself; nothing is sent.
    if (const std::string problem = settings.validate(); !problem.empty()) {
        Log::line("error: %s", problem.c_str());
        return someError(IdentifyFailure::BadSettings, problem);
    }

    HttpClient request(identifyUrl(codeString, settings));
    request.setCompressedAnswersAllowed(false);
    request.setMaxBodyBytes(kMaxAnswerBytes);
    request.setCancellation(std::move(cancellation));
    request.sendAndWait();
    if (request.failure()) {
        const std::string problem = withoutKey(*request.failure(), settings.apiKey);
        Log::line("error: %s", problem.c_str());
        const bool tooLarge = problem.find("larger than") != std::string::npos;
        return someError(request.cancelled() ? IdentifyFailure::Abandoned
                         : request.timedOut() ? IdentifyFailure::TimedOut
                         : tooLarge         ? IdentifyFailure::BadAnswer
                                            : IdentifyFailure::Unreachable,
                         problem);
    }

    return answerFrom(request.statusCode(), request.body(), settings.apiKey);
}

IdentifyAnswer answerFrom(long status, const std::string& body, const std::string& apiKey) {
    const std::optional<Json> answer = parsed(body);
    const std::string logged = answer ? answer->dump(-1, ' ', false, Json::error_handler_t::replace) : kMissing;
    Log::line("%s", clipped(withoutKey(logged, apiKey), kMaxLoggedBytes).c_str());

    // A refusal or failure is never shown as a result, whatever its body holds.
    const ServiceStatus said = serviceStatus(answer);
    if (status < 200 || status > 299 || said.code != 0) {
        std::string detail = "HTTP status " + std::to_string(status);
        if (!said.message.empty()) detail += ": " + withoutKey(said.message, apiKey);
        const IdentifyFailure failure = failureFor(status, said.code);
        Log::line("error: %s (%s)", describe(failure), detail.c_str());
        return someError(failure, detail);
    }

    const Json* song = nullptr;
    if (answer && answer->is_object()) {
        const auto response = answer->find("response");
        if (response != answer->end() && response->is_object()) {
            const auto songs = response->find("songs");
            if (songs != response->end() && songs->is_array() && !songs->empty() && songs->front().is_object())
                song = &songs->front();
        }
    }
    if (!song) return {IdentifyAnswer::Outcome::NoMatch, "no match", {}, {}, IdentifyFailure::None, {}};
    IdentifyAnswer found{IdentifyAnswer::Outcome::Song, {}, textOf(*song, "artist_name"), textOf(*song, "title"),
                         IdentifyFailure::None, {}};
    found.statusText = found.artist + " - " + found.title;
    return found;
}

}  // namespace kestrel
