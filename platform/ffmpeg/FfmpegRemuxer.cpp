/*
 * Copies the encoded audio packets of a song into a new container without decoding them. The input
 * is opened and its best audio stream chosen, then the muxer for the kind is made and asked
 * whether it takes the codec, all before the target file is created. Header, packets and trailer
 * follow in that order. Each step that fails sets `failure` and returns, and the owning pointers
 * close whatever is open by then.
 */
#include "platform/ffmpeg/FfmpegRemuxer.h"
#include "platform/ffmpeg/LocalInput.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace kestrel {
namespace {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputCloser {
    // Freeing the context does not close its file, so that comes first. Closing a null `pb` does
    // nothing, which covers returns before avio_open and after the explicit close at the end.
    void operator()(AVFormatContext* context) const {
        if (!(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The muxer that writes each kind, and its options: for mp3 the bare frames only.
const char* muxerOf(const std::string& kind) {
    if (kind == "mp3") return "mp3";
    if (kind == "m4a") return "ipod";
    if (kind == "wav") return "wav";
    if (kind == "ogg") return "ogg";
    if (kind == "opus") return "opus";
    if (kind == "flac") return "flac";
    // Any kind not listed above ends up here.
    return "aiff";
}

// Whether the audio can be copied into a file of the kind as it is. The mp3 and Ogg
// writers cannot be asked: the first takes MPEG audio layer III only, the second names
// just its default codec.
bool fitsKind(const AVFormatContext* output, const std::string& kind, AVCodecID codec) {
    if (kind == "mp3") return codec == AV_CODEC_ID_MP3;
    if (kind == "ogg")
        return codec == AV_CODEC_ID_VORBIS || codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_FLAC ||
               codec == AV_CODEC_ID_SPEEX;
    // The answer is 1 for yes, 0 for no and negative when the muxer cannot tell; only a clear yes
    // is accepted.
    return avformat_query_codec(output->oformat, codec, FF_COMPLIANCE_NORMAL) == 1;
}

}  // namespace

// Copies the packets of the source's audio stream into a new file of the same kind.
RemuxResult remuxAudio(const std::filesystem::path& source, const std::string& kind, const std::filesystem::path& target,
             const std::atomic<bool>& cancelRequested, std::string& failure) {
    AVFormatContext* rawInput = nullptr;
    if (int code = openLocalInput(&rawInput, source.string()); code != 0) {
        failure = "cannot open the song: " + averror(code);
        return RemuxResult::Failed;
    }
    // Owned only from here on, once opening has succeeded.
    std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);
    if (int code = avformat_find_stream_info(input.get(), nullptr); code < 0) {
        failure = "cannot read the song's streams: " + averror(code);
        return RemuxResult::Failed;
    }
    const int audioIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audioIndex < 0) {
        failure = "the song holds no audio";
        return RemuxResult::Failed;
    }
    const AVStream* audio = input->streams[audioIndex];

    AVFormatContext* rawOutput = nullptr;
    if (int code = avformat_alloc_output_context2(&rawOutput, nullptr, muxerOf(kind), target.c_str()); code < 0) {
        failure = "cannot make the " + kind + " writer: " + averror(code);
        return RemuxResult::Failed;
    }
    std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);
    const AVCodecID codec = audio->codecpar->codec_id;
    if (!fitsKind(output.get(), kind, codec)) {
        failure = std::string("its audio (") + avcodec_get_name(codec) + ") does not fit its kind (" + kind + ")";
        return RemuxResult::Failed;
    }
    AVStream* copy = avformat_new_stream(output.get(), nullptr);
    if (!copy || avcodec_parameters_copy(copy->codecpar, audio->codecpar) < 0) {
        failure = "out of memory";
        return RemuxResult::Failed;
    }
    copy->codecpar->codec_tag = 0;  // the muxer picks the tag of its own container
    // Only a wish: writing the header may set another time base, so the loop reads copy->time_base
    // afresh for each packet.
    copy->time_base = audio->time_base;

    if (int code = avio_open(&output->pb, target.c_str(), AVIO_FLAG_WRITE); code < 0) {
        failure = "cannot write " + target.string() + ": " + averror(code);
        return RemuxResult::Failed;
    }
    AVDictionary* options = nullptr;
    if (kind == "mp3") {
        av_dict_set(&options, "id3v2_version", "0", 0);
        av_dict_set(&options, "write_id3v1", "0", 0);
        av_dict_set(&options, "write_xing", "0", 0);
    }
    const int headerCode = avformat_write_header(output.get(), &options);
    // avformat_write_header leaves the options it did not use in the dictionary, so it is freed
    // whether or not the call succeeded.
    av_dict_free(&options);
    if (headerCode < 0) {
        failure = "cannot start the " + kind + " file: " + averror(headerCode);
        return RemuxResult::Failed;
    }

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!packet) {
        failure = "out of memory";
        return RemuxResult::Failed;
    }
    for (;;) {
        // Looked at once per packet, so a cancel takes effect within one packet; `failure` stays
        // as it was.
        if (cancelRequested.load()) return RemuxResult::Cancelled;
        const int code = av_read_frame(input.get(), packet.get());
        if (code == AVERROR_EOF) break;
        if (code < 0) {
            failure = "cannot read the song: " + averror(code);
            return RemuxResult::Failed;
        }
        if (packet->stream_index != audioIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        // Timestamps count in units of the stream's time base: 1000 in 1/1000 s becomes 44100 in
        // 1/44100 s.
        av_packet_rescale_ts(packet.get(), audio->time_base, copy->time_base);
        // The new file has this one stream, whatever its index was in the source.
        packet->stream_index = 0;
        // The byte position in the source means nothing in the copy; -1 marks it unknown.
        packet->pos = -1;
        // Takes over the packet's data and leaves it blank even on failure, so no unref is needed
        // before the next read.
        if (int writeCode = av_interleaved_write_frame(output.get(), packet.get()); writeCode < 0) {
            failure = "cannot write the copy: " + averror(writeCode);
            return RemuxResult::Failed;
        }
    }
    if (int code = av_write_trailer(output.get()); code < 0) {
        failure = "cannot finish the copy: " + averror(code);
        return RemuxResult::Failed;
    }
    // Closed here and not left to OutputCloser, which drops the result: buffered bytes may be
    // written only now, and a full disk must not count as Done.
    if (int code = avio_closep(&output->pb); code < 0) {
        failure = "cannot finish the copy: " + averror(code);
        return RemuxResult::Failed;
    }
    return RemuxResult::Done;
}

}  // namespace kestrel
