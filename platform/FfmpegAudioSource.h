#pragma once
// Decodes the first audio stream of a local file with FFmpeg, through the FFmpeg module.
// The container is recognised by its content, so a name without extension is fine.
#include <memory>
#include <string>

#include "platform/AudioSource.h"

namespace kestrel {

class FfmpegAudioSource {
public:
    // Null when the file cannot be opened, holds no audio stream or no decoder for it,
    // or when the FFmpeg module is missing.
    static std::unique_ptr<AudioSource> open(const std::string& path);
};

}  // namespace kestrel
