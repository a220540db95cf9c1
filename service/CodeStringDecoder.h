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
    // Far above the code text of the longest song the generator accepts (about 10 bytes
    // per code, a few hundred codes per second of a 30-second excerpt).
    static constexpr size_t kMaxInflatedBytes = 1 << 20;
    static constexpr size_t kDigitsPerField = 5;

    // The codes in the order of the code string; the empty string gives none. Throws
    // BadCodeString.
    static std::vector<FPCode> decode(std::string_view codeString);

    // The single layers, exposed for the tests and for tools.
    static std::string base64Decode(std::string_view text);
    static std::string inflate(std::string_view compressed, size_t maxBytes = kMaxInflatedBytes);
    static std::vector<FPCode> parseCodeText(std::string_view text);
};

}  // namespace kestrel
