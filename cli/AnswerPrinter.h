#pragma once
// How `identify` and `listen` show the service's answer: the status text as the last
// line of standard output (or one JSON object), and the exit status it stands for.
#include <nlohmann/json.hpp>
#include <string>

#include "app/IdentifyQuery.h"

namespace kestrel::cli {

class AnswerPrinter {
public:
    static constexpr int kExitSong = 0;
    static constexpr int kExitNoMatch = 1;
    static constexpr int kExitError = 2;

    // Prints the answer and returns the exit status: 0 song, 1 no match, 2 some error.
    // For some error, why goes to standard error after "kestrel COMMAND: ".
    // `more` adds its members to the JSON object.
    static int print(const IdentifyAnswer& answer, bool json, const std::string& command,
                     const nlohmann::json& more = nlohmann::json::object());
};

}  // namespace kestrel::cli
