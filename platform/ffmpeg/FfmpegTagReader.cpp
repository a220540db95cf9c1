#include "platform/ffmpeg/FfmpegTagReader.h"
#include "platform/ffmpeg/LocalInput.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace kestrel {
namespace {

// Bytes read to find a stream's format where the header does not tell it.
constexpr int64_t kProbeBytes = 256 * 1024;

std::string tag(const AVDictionary* dictionary, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(dictionary, key, nullptr, 0);
    return entry && entry->value ? std::string(entry->value) : std::string();
}

// Ogg and some other containers keep their tags on the stream instead of the file.
std::string firstTag(const AVFormatContext* context, const AVStream* audio, const char* key) {
    std::string value = tag(context->metadata, key);
    if (value.empty() && audio) value = tag(audio->metadata, key);
    return value;
}

}  // namespace

std::optional<AudioTags> readTagsWithFfmpeg(const std::filesystem::path& path) {
    AVFormatContext* context = nullptr;
    if (openLocalInput(&context, path.string()) != 0) return std::nullopt;
    AudioTags tags;
    const AVStream* audio = nullptr;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            audio = context->streams[i];
            break;
        }
    }
    // A name like "song.mp3" makes the demuxer declare a stream even over random bytes;
    // only a stream whose packets tell its rate and channels holds audio. Reading them
    // costs a few frames of a real song.
    if (audio && (audio->codecpar->sample_rate <= 0 || audio->codecpar->ch_layout.nb_channels <= 0)) {
        context->probesize = kProbeBytes;
        if (avformat_find_stream_info(context, nullptr) < 0) audio = nullptr;
    }
    tags.hasAudio = audio && audio->codecpar->sample_rate > 0 && audio->codecpar->ch_layout.nb_channels > 0;
    tags.title = firstTag(context, audio, "title");
    tags.artist = firstTag(context, audio, "artist");
    // AIFF names its artist in an AUTH chunk, which comes out as "author".
    for (const char* fallback : {"album_artist", "author"}) {
        if (tags.artist.empty()) tags.artist = firstTag(context, audio, fallback);
    }
    tags.album = firstTag(context, audio, "album");
    avformat_close_input(&context);
    return tags;
}

}  // namespace kestrel
