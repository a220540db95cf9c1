/*
 * Answers the requests of the identification service as JSON without touching a socket. answer()
 * routes by path and method; an identify request then has its query split and unescaped, its key,
 * version and code checked in that order, its code string decoded and the codes passed to the
 * lookup callback. The first check that fails decides the answer. Faults in the query or the code
 * string arrive as exceptions, which identify() turns into status 400 with their text as the
 * message.
 */
#include "service/IdentifyApi.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

#include "platform/PercentEncoding.h"
#include "service/CodeStringDecoder.h"

namespace kestrel {
namespace {

using nlohmann::json;

struct QueryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes undone; '+' stays itself, since no value of this API holds a blank.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the '%': "%41" passes, "%4" does not.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The views are still escaped and point into the text given to splitQuery, which must outlive
// them. hasValue tells "name" from "name=", as both leave rawValue empty.
struct Parameter {
    std::string_view rawName;
    std::string_view rawValue;
    bool hasValue = false;
};

// Splits before anything is unescaped, so %26 stays part of its value. Only the first '='
// separates name and value, which keeps the padding of a code string: "code=eJw=" has the value
// "eJw=". Empty pairs, as in "a&&b", are dropped.
std::vector<Parameter> splitQuery(std::string_view query) {
    std::vector<Parameter> parameters;
    while (!query.empty()) {
        const size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const size_t equals = pair.find('=');
        if (!pair.empty()) {
            const bool hasValue = equals != std::string_view::npos;
            parameters.push_back({pair.substr(0, equals), hasValue ? pair.substr(equals + 1) : std::string_view(),
                                  hasValue});
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return parameters;
}

// The parameters this API reads; each may be given once.
std::map<std::string, std::string> readParameters(std::string_view query) {
    std::map<std::string, std::string> values;
    for (const Parameter& parameter : splitQuery(query)) {
        const auto name = percentDecoded(parameter.rawName);
        if (!name) throw QueryError("malformed query: a bad %-escape");
        // Names are compared unescaped, so "api%5Fkey" is api_key and counts as a repeat of it.
        // Other names are ignored, and their values are not even checked for bad escapes.
        if (*name != "api_key" && *name != "version" && *name != "code") continue;
        const auto value = percentDecoded(parameter.rawValue);
        if (!value) throw QueryError("malformed query: a bad %-escape in " + *name);
        if (!values.emplace(*name, *value).second) throw QueryError(*name + " is given more than once");
    }
    return values;
}

// Gives {"response": {"status": ...}}; a successful answer adds its result beside "status".
json envelope(int code, const std::string& message) {
    return json{{"response", {{"status", {{"code", code}, {"message", message}, {"version", IdentifyApi::kCodeVersion}}}}}};
}

HttpResponse jsonAnswer(int httpStatus, const json& body) {
    HttpResponse response;
    response.status = httpStatus;
    response.contentType = "application/json; charset=utf-8";
    // Texts from the catalog may hold bytes that are no UTF-8; they are replaced, not fatal.
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

HttpResponse failure(int httpStatus, IdentifyApi::StatusCode code, const std::string& message) {
    return jsonAnswer(httpStatus, envelope(code, message));
}

}  // namespace

IdentifyApi::IdentifyApi(ApiKeys& apiKeys, Lookup songLookup, TrackCount tracks)
    : keys(apiKeys), lookup(std::move(songLookup)), trackCount(std::move(tracks)) {}

// Statuses without a case of their own go by range: 503 becomes kInternalError, 408 becomes
// kBadRequest.
HttpResponse IdentifyApi::error(int httpStatus, const std::string& message) {
    StatusCode code = kBadRequest;
    switch (httpStatus) {
        case 401:
        case 403: code = kBadKey; break;
        case 404: code = kNotFound; break;
        case 405: code = kBadMethod; break;
        case 413:
        case 414:
        case 431: code = kTooLarge; break;
        default: code = httpStatus >= 500 ? kInternalError : kBadRequest;
    }
    return failure(httpStatus, code, message);
}

HttpResponse IdentifyApi::answer(const HttpRequest& request) {
    const size_t question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    // The path is compared as sent, with no unescaping, and before the method, so a POST to an
    // unknown path gets 404 and not 405. It enters the message through loggableTarget, which
    // escapes and shortens it.
    if (path != kIdentifyPath && path != kHealthPath) return error(404, "no such resource: " + loggableTarget(path));
    if (request.method != "GET") {
        HttpResponse response = error(405, "only GET is allowed here");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    // The health check asks for no api_key and ignores its query.
    if (path == kHealthPath) {
        json body = envelope(kSuccess, "Success");
        body["response"]["tracks"] = trackCount();
        return jsonAnswer(200, body);
    }
    return identify(query);
}

// The key is checked before version and code, so a request with a refused key costs neither
// inflating nor a lookup.
HttpResponse IdentifyApi::identify(const std::string& query) {
    std::map<std::string, std::string> parameters;
    try {
        parameters = readParameters(query);
    } catch (const QueryError& problem) {
        return failure(400, kBadRequest, problem.what());
    }
    const auto key = parameters.find("api_key");
    // An empty key counts as missing and gets 401; one that is given but not accepted gets 403.
    if (key == parameters.end() || key->second.empty()) {
        HttpResponse response = failure(401, kBadKey, "api_key is missing");
        response.headers.emplace_back("WWW-Authenticate", "api_key realm=\"kestrel\"");
        return response;
    }
    if (!keys.accepts(key->second)) return failure(403, kBadKey, "api_key is not known to this service");

    const auto version = parameters.find("version");
    if (version == parameters.end()) {
        return failure(400, kBadVersion, std::string("version is missing; this service reads ") + kCodeVersion);
    }
    if (version->second != kCodeVersion) {
        return failure(400, kBadVersion, std::string("code version is not supported; this service reads ") + kCodeVersion);
    }
    const auto code = parameters.find("code");
    if (code == parameters.end()) return failure(400, kBadCode, "code is missing");

    std::vector<FPCode> codes;
    // Only BadCodeString becomes a 400. Anything else, such as std::bad_alloc from inflate, is
    // left to the caller of answer().
    try {
        codes = CodeStringDecoder::decode(code->second);
    } catch (const BadCodeString& problem) {
        return failure(400, kBadCode, problem.what());
    }
    // An empty code string is a valid query: it skips the lookup and succeeds with no songs.
    std::vector<Match> matches = codes.empty() ? std::vector<Match>{} : lookup(codes);
    // Keeps the first five in the order the lookup gave them; nothing is sorted here, so the
    // lookup must put the best first.
    if (matches.size() > kMaxSongs) matches.resize(kMaxSongs);

    // Made an array at once, so that no matches give [] and not null.
    json songs = json::array();
    for (const Match& match : matches) {
        songs.push_back({{"id", match.id},
                         {"title", match.title},
                         {"artist_name", match.artist},
                         {"score", match.score},
                         {"offset_seconds", match.offsetSeconds}});
    }
    json body = envelope(kSuccess, "Success");
    body["response"]["songs"] = std::move(songs);
    return jsonAnswer(200, body);
}

// Splits with splitQuery just as readParameters does, so both agree on where a parameter begins
// and ends and a masked value is masked whole.
std::string IdentifyApi::loggableTarget(const std::string& target) {
    constexpr size_t kMaxLogged = 400;
    auto printable = [](std::string_view text) {
        return percentEncoded(text, [](unsigned char c) { return c >= 0x21 && c < 0x7f && c != '"' && c != '\\'; });
    };
    const size_t question = target.find('?');
    std::string out = printable(std::string_view(target).substr(0, question));
    if (question != std::string::npos) {
        out += '?';
        bool first = true;
        for (const Parameter& parameter : splitQuery(std::string_view(target).substr(question + 1))) {
            if (!first) out += '&';
            first = false;
            // Unescaped for the comparison, so that "api%5Fkey=..." is masked too; a name with a
            // bad escape is compared as it stands.
            const std::string name = percentDecoded(parameter.rawName).value_or(std::string(parameter.rawName));
            out += printable(parameter.rawName);
            if (name == "api_key") {
                out += "=***";
            } else if (name == "code") {
                out += "=(" + std::to_string(parameter.rawValue.size()) + " chars)";
            } else if (parameter.hasValue) {
                out += "=" + printable(parameter.rawValue);
            }
        }
    }
    // Cut last, on the finished text, so the result has at most 403 characters with the dots.
    if (out.size() > kMaxLogged) out = out.substr(0, kMaxLogged) + "...";
    return out;
}

}  // namespace kestrel
