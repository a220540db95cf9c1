// The one symbol the FFmpeg module exports: its table of functions.
#include "platform/FfmpegModule.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "platform/ffmpeg/FfmpegRemuxer.h"
#include "platform/ffmpeg/FfmpegTagReader.h"
#include "platform/ffmpeg/SwrS16Resampler.h"
#include "platform/ffmpeg/SwrStereoResampler.h"

namespace kestrel {
namespace {

// The entries are matched to the table's fields by position, so their order must follow the
// struct's. The lambdas turn each concrete type into the interface the table promises.
const FfmpegModuleApi kTable{
    kFfmpegModuleVersion,
    [](const std::string& path) -> std::unique_ptr<AudioSource> { return FfmpegDecoder::open(path); },
    [](int outputRate) -> std::unique_ptr<BlockResampler> { return std::make_unique<SwrStereoResampler>(outputRate); },
    [](int inputRate, int outputRate, int channels) -> std::unique_ptr<S16Resampler> {
        return SwrS16Resampler::create(inputRate, outputRate, channels);
    },
    readTagsWithFfmpeg,
    remuxAudio,
};

}  // namespace
}  // namespace kestrel

// C linkage keeps the name unmangled, so it can be looked up as written. The table is static, so
// the pointer needs no freeing.
extern "C" __attribute__((visibility("default"))) const void* kestrel_ffmpeg_module() {
    return &kestrel::kTable;
}
