/*
 * The "file:" prefix keeps FFmpeg from reading a protocol out of the path itself, and the
 * whitelist binds whatever the demuxer opens in turn.
 */
#include "platform/ffmpeg/LocalInput.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace kestrel {

int openLocalInput(AVFormatContext** context, const std::string& path) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + path;
    const int opened = avformat_open_input(context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    return opened;
}

}  // namespace kestrel
