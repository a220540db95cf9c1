// The audio reader on arbitrary bytes written to a file: every decoder it tries (Ogg
// Vorbis, FFmpeg, libsndfile), then the code generator on what comes out.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/AudioFileDecoder.h"
#include "platform/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        kestrel::Log::setStderrEnabled(false);
        return (std::filesystem::temp_directory_path() / ("kestrel-fuzz-audio-" + std::to_string(::getpid()))).string();
    }();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const kestrel::FileCodegen result = kestrel::codegenForFileWithDetails(path);
    if (result.samples > 30 * 11025) __builtin_trap();
    return 0;
}
