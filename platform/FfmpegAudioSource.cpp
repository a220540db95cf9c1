/*
 * Forwards the request to the FFmpeg module's function table, giving null when there is no table.
 */
#include "platform/FfmpegAudioSource.h"

#include "platform/FfmpegModule.h"

namespace kestrel {

std::unique_ptr<AudioSource> FfmpegAudioSource::open(const std::string& path) {
    const FfmpegModuleApi* ffmpeg = FfmpegModule::api();
    if (!ffmpeg) return nullptr;
    return ffmpeg->openAudioSource(path);
}

}  // namespace kestrel
