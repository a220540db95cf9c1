#pragma once
// Reads title, artist and album from a file's container header.
#include <filesystem>
#include <optional>

#include "platform/AudioTags.h"

namespace kestrel {

std::optional<AudioTags> readTagsWithFfmpeg(const std::filesystem::path& path);

}  // namespace kestrel
