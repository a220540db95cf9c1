// The service's code string decoder on arbitrary text: base64, zlib and the code text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/CodeStringDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto codes = kestrel::CodeStringDecoder::decode(std::string_view(reinterpret_cast<const char*>(data), size));
        if (codes.size() > kestrel::CodeStringDecoder::kMaxCodes) __builtin_trap();
    } catch (const kestrel::BadCodeString&) {
    }
    return 0;
}
