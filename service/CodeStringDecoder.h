#pragma once
// Reads the code string of an identify query back into its codes: URL-safe base64 with
// "=" padding, then a zlib stream, then the code text (five hex digits per time, all
// times first, then five per code). Every layer is checked, and the inflated text is
// capped, so that no query can make the service allocate without bound.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/Fingerprint.h"

namespace kestrel {

// A code string that is not what a client makes; the message says which layer failed.
struct BadCodeString : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CodeStringDecoder {
public:
    // A client's 30-second query holds about 1,000 codes (dense music and noise included);
    // eight times that is about four minutes of audio. More is no query but a load on the
    // service, so it is refused before anyone looks its codes up.
    static constexpr size_t kMaxCodes = 8192;
    static constexpr size_t kDigitsPerField = 5;
    static constexpr size_t kMaxInflatedBytes = kMaxCodes * 2 * kDigitsPerField;

    // The codes in the order of the code string; the empty string gives none. Throws
    // BadCodeString.
    static std::vector<FPCode> decode(std::string_view codeString);

    // The single layers, exposed for the tests and for tools.
    static std::string base64Decode(std::string_view text);
    static std::string inflate(std::string_view compressed, size_t maxBytes = kMaxInflatedBytes);
    static std::vector<FPCode> parseCodeText(std::string_view text);
};

}  // namespace kestrel
