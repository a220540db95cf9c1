#pragma once
// Decodes the first audio stream of a local file with libavformat and libavcodec. The
// container is recognised by its content, so a name without extension is fine.
#include <memory>
#include <string>

#include "platform/AudioSource.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kestrel {

class FfmpegDecoder : public AudioSource {
public:
    // Null when the file cannot be opened, holds no audio stream or no decoder for it.
    static std::unique_ptr<FfmpegDecoder> open(const std::string& path);
    ~FfmpegDecoder() override;
    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

    Result next(AudioBlock& block) override;
    double durationSeconds() const override;

private:
    FfmpegDecoder() = default;

    AVFormatContext* container = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int streamIndex = -1;
    bool needsInput = true;  // the decoder has handed out all it holds
    bool draining = false;   // the container is used up
    bool damaged = false;    // the decoder refused a packet
    bool failed = false;
};

}  // namespace kestrel
