/*
 * Walks the text one UTF-8 sequence at a time, replaces what could steer a terminal, and stops
 * before the first piece that would pass the cap.
 */
#include "platform/TerminalText.h"

#include <cstdint>

namespace kestrel {
namespace {

// The length of the UTF-8 sequence at `at` and its code point; 0 when it is no valid,
// shortest-form sequence.
size_t decode(std::string_view text, size_t at, uint32_t& point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    // C0 and C1 could begin nothing but overlong forms, and F5 upwards lies past U+10FFFF.
    // Continuation bytes cannot lead either.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, point = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, point = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, point = lead & 0x07;
    else return 0;
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes E0 80 AF decode to 0x2F, below the 0x800 that three bytes must reach, so they are
    // refused. Surrogates are refused as well.
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// Characters that steer a terminal or reorder what it shows.
bool isControl(uint32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
           point == 0x200F || (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::string TerminalText::safe(std::string_view text, size_t maxBytes) {
    std::string out;
    // The three extra bytes are for the dots, which come on top of the cap. Taking the smaller
    // size first keeps an npos cap from overflowing here.
    out.reserve(std::min(text.size(), maxBytes) + 3);
    for (size_t at = 0; at < text.size();) {
        uint32_t point = 0;
        const size_t length = decode(text, at, point);
        std::string_view piece = length ? text.substr(at, length) : std::string_view("?");
        if (length && isControl(point)) {
            piece = point == '\n' || point == '\r' || point == '\t' || point == '\v' || point == '\f' ? " " : "?";
        }
        if (out.size() + piece.size() > maxBytes) return out + "...";
        out += piece;
        // After an invalid byte, decoding resumes at the very next one, so a broken sequence costs
        // one '?' per bad byte and valid text after it survives.
        at += length ? length : 1;
    }
    return out;
}

}  // namespace kestrel
