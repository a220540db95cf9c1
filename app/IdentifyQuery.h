#pragma once
// The identify query: the code string goes to the service in one GET and the JSON
// answer becomes one of the three status texts. Shared by the screen's getSong: and
// the command line.
#include <memory>
#include <string>

#include "app/Settings.h"
#include "platform/HttpCancellation.h"

namespace kestrel {

// Why an identification ended in "some error", for a front that shows more than the
// status text.
enum class IdentifyFailure {
    None,           // a song or no match
    BadSettings,    // the host or key is of the wrong form; nothing was sent
    Unreachable,    // no connection to the service, or it was lost
    TimedOut,       // 10 s of silence, or the whole exchange took too long
    KeyRefused,     // the service refused the API key
    ServiceBusy,    // the service is too busy to answer now
    ServiceFailed,  // any other refusal or failure the service reported
    BadAnswer,      // an answer too large or too complex to read
    Abandoned,      // cancelled before the answer came, as when the window closes
};

// One short line for the user, e.g. "the service refused the API key".
const char* describe(IdentifyFailure failure);

struct IdentifyAnswer {
    enum class Outcome { Song, NoMatch, Error };
    Outcome outcome = Outcome::Error;
    std::string statusText;  // "Artist - Title", "no match" or "some error"
    std::string artist;      // for a song: its "artist_name", "(null)" when not a text
    std::string title;       // for a song: its "title", "(null)" when not a text
    IdentifyFailure failure = IdentifyFailure::None;
    std::string detail;      // for an error: the service's message or the transport's, never the key
};

// The identify URL for the code string, which goes in unescaped.
std::string identifyUrl(const std::string& codeString, const Settings& settings);

// Blocks the calling thread for the request: 10 s of silence or 30 s in all at most. A
// cancellation from another thread ends it at once (Abandoned).
IdentifyAnswer identifySong(const std::string& codeString, const Settings& settings,
                            std::shared_ptr<HttpCancellation> cancellation = nullptr);

// What a complete answer of the service means (its status and body as they came), with
// its log line; the part of identifySong after the exchange, on its own for the fuzzer.
IdentifyAnswer answerFrom(long httpStatus, const std::string& body, const std::string& apiKey);

}  // namespace kestrel
