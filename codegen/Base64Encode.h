#pragma once
#include <string>

namespace kestrel {

// RFC 4648 base64 with "=" padding, in one line; the URL-safe alphabet when urlSafe.
std::string Base64Encode(const unsigned char* bytes, unsigned int count, bool urlSafe);

}  // namespace kestrel
