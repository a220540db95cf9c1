#pragma once
// The identify query: the code string goes to the service in one GET and the JSON
// answer becomes one of the three status texts. Shared by the screen's getSong: and
// the command line.
#include <string>

#include "app/Settings.h"

namespace kestrel {

struct IdentifyAnswer {
    enum class Outcome { Song, NoMatch, Error };
    Outcome outcome = Outcome::Error;
    std::string statusText;  // "Artist - Title", "no match" or "some error"
    std::string artist;      // for a song: its "artist_name", "(null)" when not a text
    std::string title;       // for a song: its "title", "(null)" when not a text
};

// The identify URL for the code string, which goes in unescaped.
std::string identifyUrl(const std::string& codeString, const Settings& settings);

// Blocks the calling thread for the request (10 s of silence at most at a time).
IdentifyAnswer identifySong(const std::string& codeString, const Settings& settings);

}  // namespace kestrel
