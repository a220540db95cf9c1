/*
 * Reports one identification answer: a failure's reason goes to standard error first, then the
 * status text or a JSON object to standard output, and the outcome alone decides the returned exit
 * status.
 */
#include "cli/AnswerPrinter.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/TerminalText.h"

namespace kestrel::cli {

int AnswerPrinter::print(const IdentifyAnswer& answer, bool json, const std::string& command,
                         const nlohmann::json& more) {
    // An error whose failure is None prints nothing here, which leaves the status text as its only
    // explanation.
    if (answer.outcome == IdentifyAnswer::Outcome::Error && answer.failure != IdentifyFailure::None) {
        std::cerr << "kestrel " << command << ": " << describe(answer.failure);
        if (!answer.detail.empty()) std::cerr << " (" << TerminalText::safe(answer.detail) << ")";
        std::cerr << "\n";
    }
    if (json) {
        nlohmann::json result{{"status", answer.statusText}};
        switch (answer.outcome) {
        case IdentifyAnswer::Outcome::Song:
            result["outcome"] = "song";
            result["artist"] = answer.artist;
            result["title"] = answer.title;
            break;
        case IdentifyAnswer::Outcome::NoMatch: result["outcome"] = "no match"; break;
        case IdentifyAnswer::Outcome::Error:
            result["outcome"] = "error";
            if (answer.failure != IdentifyFailure::None) result["error"] = describe(answer.failure);
            break;
        }
        // Members of `more` overwrite equal keys set above.
        result.update(more);
        // Indent -1 keeps the object on one line, and invalid UTF-8 is replaced where the default
        // handler would throw.
        std::cout << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        // The answer comes from the network: the status stays one harmless line.
        std::cout << TerminalText::safe(answer.statusText) << std::endl;
    }
    switch (answer.outcome) {
    case IdentifyAnswer::Outcome::Song: return kExitSong;
    case IdentifyAnswer::Outcome::NoMatch: return kExitNoMatch;
    case IdentifyAnswer::Outcome::Error: break;
    }
    // Error leaves the switch by break and ends here.
    return kExitError;
}

}  // namespace kestrel::cli
