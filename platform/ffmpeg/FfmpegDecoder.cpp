#include "platform/ffmpeg/FfmpegDecoder.h"
#include "platform/ffmpeg/LocalInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include <mutex>

namespace kestrel {
namespace {

void silenceLibraryLog() {
    // Failures reach the caller as statuses; FFmpeg's own chatter would only clutter
    // standard error, where our log lines go.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool streamParametersKnown(const AVFormatContext* container) {
    for (unsigned i = 0; i < container->nb_streams; ++i) {
        const AVCodecParameters* parameters = container->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->codec_id != AV_CODEC_ID_NONE &&
            parameters->sample_rate > 0 && parameters->sample_rate <= kMostSourceSampleRate &&
            parameters->ch_layout.nb_channels > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::unique_ptr<FfmpegDecoder> FfmpegDecoder::open(const std::string& path) {
    silenceLibraryLog();
    std::unique_ptr<FfmpegDecoder> source(new FfmpegDecoder());

    if (openLocalInput(&source->container, path) < 0) return nullptr;

    // Most containers describe their streams in the header; probing the stream costs a
    // noticeable part of a short decode, so it runs only when the header is not enough.
    if (!streamParametersKnown(source->container) && avformat_find_stream_info(source->container, nullptr) < 0) {
        return nullptr;
    }
    const AVCodec* codec = nullptr;
    source->streamIndex = av_find_best_stream(source->container, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (source->streamIndex < 0 || !codec) return nullptr;
    for (unsigned i = 0; i < source->container->nb_streams; ++i) {
        if (static_cast<int>(i) != source->streamIndex) source->container->streams[i]->discard = AVDISCARD_ALL;
    }

    source->decoder = avcodec_alloc_context3(codec);
    if (!source->decoder) return nullptr;
    if (avcodec_parameters_to_context(source->decoder, source->container->streams[source->streamIndex]->codecpar) < 0) {
        return nullptr;
    }
    if (avcodec_open2(source->decoder, codec, nullptr) < 0) return nullptr;
    source->frame = av_frame_alloc();
    source->packet = av_packet_alloc();
    if (!source->frame || !source->packet) return nullptr;
    return source;
}

FfmpegDecoder::~FfmpegDecoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
    avformat_close_input(&container);
}

AudioSource::Result FfmpegDecoder::next(AudioBlock& block) {
    if (failed) return Result::Error;
    for (;;) {
        if (!needsInput) {
            const int received = avcodec_receive_frame(decoder, frame);
            if (received == 0) {
                if (frame->nb_samples <= 0) continue;
                block.planes = frame->extended_data;
                block.frames = frame->nb_samples;
                block.sampleRate = frame->sample_rate;
                block.sampleFormat = frame->format;
                block.channels = frame->ch_layout.nb_channels;
                block.channelMask =
                    frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
                return Result::Block;
            }
            if (received == AVERROR_EOF) return Result::End;
            needsInput = true;
            if (received != AVERROR(EAGAIN)) {
                if (draining) return Result::End;  // the damage is the file's last data
                damaged = true;
            }
        }
        if (draining) return Result::End;

        const int read = av_read_frame(container, packet);
        if (read == AVERROR_EOF) {
            // Drain what the decoder still holds.
            draining = true;
            needsInput = false;
            if (avcodec_send_packet(decoder, nullptr) < 0) return Result::End;
            continue;
        }
        if (read < 0) break;
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet);
            continue;
        }
        // Damaged data with more audio after it: what is delivered would no longer be the
        // file's audio. Damage at the very end is a cut-off file and ends it instead.
        if (damaged) break;
        const int sent = avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            damaged = true;
            continue;
        }
        needsInput = false;
    }
    av_packet_unref(packet);
    failed = true;
    return Result::Error;
}

double FfmpegDecoder::durationSeconds() const {
    if (container->duration == AV_NOPTS_VALUE || container->duration <= 0) return -1.0;
    return static_cast<double>(container->duration) / AV_TIME_BASE;
}

}  // namespace kestrel
