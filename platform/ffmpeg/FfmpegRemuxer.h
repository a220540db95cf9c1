#pragma once
// Copies the audio stream of a song into a new file of its kind, without re-encoding.
#include <atomic>
#include <filesystem>
#include <string>

#include "platform/FfmpegModule.h"

namespace kestrel {

RemuxResult remuxAudio(const std::filesystem::path& source, const std::string& kind,
                       const std::filesystem::path& target, const std::atomic<bool>& cancelRequested,
                       std::string& failure);

}  // namespace kestrel
