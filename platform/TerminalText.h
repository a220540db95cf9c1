#pragma once
// Outside text (tags, file names, a service's answer) on its way to a terminal or the
// log: no control characters (C0, DEL, C1), no bidirectional overrides, no bytes that
// are no UTF-8, one line, and not endless. JSON output never goes through here: it
// stays exact.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel {

class TerminalText {
public:
    static constexpr size_t kMaxShownBytes = 1024;

    // Line breaks and tabs become blanks, every other unsafe character '?'; longer
    // texts are cut at a character boundary and end in "...".
    static std::string safe(std::string_view text, size_t maxBytes = kMaxShownBytes);
};

}  // namespace kestrel
