/*
 * Turns bytes into base64 text, three bytes to four characters, with the last one or two bytes
 * handled apart and padded.
 */
#include "codegen/Base64Encode.h"

namespace kestrel {
namespace {
const std::string kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string Base64Encode(const unsigned char* bytes, unsigned int count, bool urlSafe) {
    const std::string& alphabet = urlSafe ? kUrlSafeAlphabet : kStandardAlphabet;
    std::string result;
    // Four characters for each started group of three; widening first keeps the + 2 from wrapping
    // at large counts.
    result.reserve(4 * ((static_cast<size_t>(count) + 2) / 3));
    unsigned int i = 0;
    for (; i + 3 <= count; i += 3) {
        // "foo" is 66 6f 6f in hex, which splits into the indices 25, 38, 61 and 47: "Zm9v".
        const unsigned int b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        result += alphabet[b0 >> 2];
        result += alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        result += alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)];
        result += alphabet[b2 & 0x3f];
    }
    const unsigned int remaining = count - i;
    // One byte left gives two characters and "==", two give three and "="; the missing low bits
    // are zero.
    if (remaining > 0) {
        const unsigned int b0 = bytes[i];
        const unsigned int b1 = remaining > 1 ? bytes[i + 1] : 0;
        result += alphabet[b0 >> 2];
        result += alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        if (remaining > 1) result += alphabet[(b1 & 0x0f) << 2];
        result.append(3 - remaining, '=');
    }
    return result;
}

}  // namespace kestrel
