#pragma once
// Bytes a URL (or a log line) cannot carry as they are, written as %XX; which bytes stay
// plain is the caller's to say.
#include <string>
#include <string_view>

namespace kestrel {

template <typename Plain>
std::string percentEncoded(std::string_view text, Plain plain) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (plain(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

}  // namespace kestrel
