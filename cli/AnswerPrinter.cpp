#include "cli/AnswerPrinter.h"

#include <iostream>
#include <nlohmann/json.hpp>

namespace kestrel::cli {

std::string AnswerPrinter::oneLine(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return text;
}

int AnswerPrinter::print(const IdentifyAnswer& answer, bool json) {
    if (json) {
        nlohmann::json result{{"status", answer.statusText}};
        switch (answer.outcome) {
        case IdentifyAnswer::Outcome::Song:
            result["outcome"] = "song";
            result["artist"] = answer.artist;
            result["title"] = answer.title;
            break;
        case IdentifyAnswer::Outcome::NoMatch: result["outcome"] = "no match"; break;
        case IdentifyAnswer::Outcome::Error: result["outcome"] = "error"; break;
        }
        std::cout << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        std::cout << oneLine(answer.statusText) << std::endl;
    }
    switch (answer.outcome) {
    case IdentifyAnswer::Outcome::Song: return kExitSong;
    case IdentifyAnswer::Outcome::NoMatch: return kExitNoMatch;
    case IdentifyAnswer::Outcome::Error: break;
    }
    return kExitError;
}

}  // namespace kestrel::cli
