#pragma once
// An answer's gzip (or zlib) body inflated, also several gzip members one after another,
// never past a cap: a small body can inflate to gigabytes.
#include <cstddef>
#include <optional>
#include <string>

namespace kestrel {

// The inflated bytes; nothing when the body is damaged, cut short or inflates past
// maxBytes, with why in `problem`.
std::optional<std::string> inflateGzipBody(const std::string& compressed, size_t maxBytes, std::string& problem);

}  // namespace kestrel
