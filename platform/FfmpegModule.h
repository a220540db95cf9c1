#pragma once
// Everything that needs FFmpeg lives in a shared module of ours (libkestrel-ffmpeg.so),
// loaded on first use: the ~150 libraries Debian's libavcodec pulls in cost tens of
// milliseconds at start-up, far more than a short decode of an Ogg file takes on the
// light path. The module hands out one table of functions; the classes of the platform
// layer reach FFmpeg only through it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/BlockResampler.h"

namespace kestrel {

class AudioSource;
class AudioTags;

// Resamples interleaved 16-bit frames of one channel count from one rate to another.
class S16Resampler {
public:
    virtual ~S16Resampler() = default;
    // Appends what `frames` frames (or, with null samples, the flush) give to `out`.
    virtual void resample(const int16_t* samples, size_t frames, std::vector<int16_t>& out) = 0;
};

enum class RemuxResult { Done, Failed, Cancelled };

// The module's table. Bump kFfmpegModuleVersion with any change to it or to the
// interfaces it hands out, so that a stale module is refused rather than misread.
inline constexpr uint32_t kFfmpegModuleVersion = 1;

struct FfmpegModuleApi {
    uint32_t version;
    // Null when the file cannot be opened, holds no audio stream or no decoder for it.
    std::unique_ptr<AudioSource> (*openAudioSource)(const std::string& path);
    // Any rate, channel count and FFmpeg sample format to interleaved stereo floats.
    std::unique_ptr<BlockResampler> (*newStereoResampler)(int outputRate);
    // Null when these rates cannot be converted.
    std::unique_ptr<S16Resampler> (*newS16Resampler)(int inputRate, int outputRate, int channels);
    // Tags of a file's container; nothing when it cannot be opened as media.
    std::optional<AudioTags> (*readTags)(const std::filesystem::path& path);
    // Copies the audio stream of `source` into a new file at `target`, a file of `kind`
    // ("mp3", "m4a", "wav", "aif", "ogg", "opus", "flac"); says why in `failure` when it fails.
    RemuxResult (*remux)(const std::filesystem::path& source, const std::string& kind,
                         const std::filesystem::path& target, const std::atomic<bool>& cancelRequested,
                         std::string& failure);
};

class FfmpegModule {
public:
    static constexpr const char* kFileName = "libkestrel-ffmpeg.so";
    static constexpr const char* kEntryPoint = "kestrel_ffmpeg_module";

    // The module's table, loaded on the first call (ModuleLoader says where it looks);
    // null when no usable module was found, and then why in loadError(). Thread-safe.
    static const FfmpegModuleApi* api();
    static std::string loadError();
};

}  // namespace kestrel

// Returns the module's table; typed as ModuleLoader calls every entry point, since a
// call through a pointer of another function type is undefined.
extern "C" const void* kestrel_ffmpeg_module();
