#pragma once
// Opens a file for FFmpeg as a local file and nothing else: however a name is spelt
// ("http://...", "concat:..."), no network or other protocol is reached through it.
#include <string>

struct AVFormatContext;

namespace kestrel {

// avformat_open_input on the path as a local file; its result code.
int openLocalInput(AVFormatContext** context, const std::string& path);

}  // namespace kestrel
