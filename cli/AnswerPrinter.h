#pragma once
// How `identify` and `listen` show the service's answer: the status text as the last
// line of standard output (or one JSON object), and the exit status it stands for.
#include <string>

#include "app/IdentifyQuery.h"

namespace kestrel::cli {

class AnswerPrinter {
public:
    static constexpr int kExitSong = 0;
    static constexpr int kExitNoMatch = 1;
    static constexpr int kExitError = 2;

    // Prints the answer and returns the exit status: 0 song, 1 no match, 2 some error.
    static int print(const IdentifyAnswer& answer, bool json);
    // The answer comes from the network: no control characters reach the terminal, and
    // the status stays on one line.
    static std::string oneLine(std::string text);
};

}  // namespace kestrel::cli
