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
// Deeper answers are not JSON to us: writing them back out would exhaust the stack.
constexpr int kMaxDepth = 512;

IdentifyAnswer someError() { return {IdentifyAnswer::Outcome::Error, "some error", {}, {}}; }

// The key never reaches the log, even when a service or a library quotes it.
std::string withoutKey(std::string text, const std::string& key) {
    if (key.empty()) return text;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 5)) text.replace(at, key.size(), "*****");
    return text;
}

// An object or an array; nothing for anything else (a bare value, no JSON, no UTF-8).
std::optional<Json> parsed(const std::string& text) {
    bool tooDeep = false;
    Json::parser_callback_t depthCheck = [&tooDeep](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) tooDeep = true;
        return !tooDeep;
    };
    Json value = Json::parse(text, depthCheck, false);
    if (tooDeep || value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
    return value;
}

std::string textOf(const Json& song, const char* key) {
    const auto found = song.find(key);
    return found != song.end() && found->is_string() ? found->get<std::string>() : kMissing;
}

}  // namespace

std::string identifyUrl(const std::string& codeString, const Settings& settings) {
    return "http://" + settings.serviceHost + "/api/v4/song/identify?api_key=" + settings.apiKey +
           "&version=4.11&code=" + codeString;
}

IdentifyAnswer identifySong(const std::string& codeString, const Settings& settings) {
    Log::line("Done %s", codeString.c_str());
    // A host or key of the wrong form could change the request itself; nothing is sent.
    if (const std::string problem = settings.validate(); !problem.empty()) {
        Log::line("error: %s", problem.c_str());
        return someError();
    }

    HttpClient request(identifyUrl(codeString, settings));
    request.setCompressedAnswersAllowed(false);
    request.sendAndWait();
    if (request.failure()) {
        Log::line("error: %s", withoutKey(*request.failure(), settings.apiKey).c_str());
        return someError();
    }

    const std::optional<Json> answer = parsed(request.body());
    const std::string logged = answer ? answer->dump(-1, ' ', false, Json::error_handler_t::replace) : kMissing;
    Log::line("%s", withoutKey(logged, settings.apiKey).c_str());

    const Json* song = nullptr;
    if (answer && answer->is_object()) {
        const auto response = answer->find("response");
        if (response != answer->end() && response->is_object()) {
            const auto songs = response->find("songs");
            if (songs != response->end() && songs->is_array() && !songs->empty() && songs->front().is_object())
                song = &songs->front();
        }
    }
    if (!song) return {IdentifyAnswer::Outcome::NoMatch, "no match", {}, {}};
    IdentifyAnswer found{IdentifyAnswer::Outcome::Song, {}, textOf(*song, "artist_name"), textOf(*song, "title")};
    found.statusText = found.artist + " - " + found.title;
    return found;
}

}  // namespace kestrel
