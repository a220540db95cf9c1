/*
 * Passes tag reading on to the FFmpeg module and gives nothing when its interface is unavailable.
 */
#include "platform/AudioTags.h"

#include "platform/FfmpegModule.h"

namespace kestrel {

std::optional<AudioTags> AudioTags::read(const std::filesystem::path& path) {
    const FfmpegModuleApi* ffmpeg = FfmpegModule::api();
    if (!ffmpeg) return std::nullopt;
    return ffmpeg->readTags(path);
}

}  // namespace kestrel
