#include "platform/ffmpeg/FfmpegTagReader.h"
#include "platform/ffmpeg/LocalInput.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace kestrel {
namespace {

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
    tags.hasAudio = audio != nullptr;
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
