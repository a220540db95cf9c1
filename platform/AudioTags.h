#pragma once
// Title, artist and album of an audio file, read from its container's tags (ID3, MP4
// atoms, Vorbis comments, RIFF INFO, AIFF chunks) through FFmpeg. Shared by the music
// library and by anything else that names songs from their files.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel {

class AudioTags {
public:
    std::string title;   // empty when the file has no title tag
    std::string artist;  // the artist tag, else the album artist; may be empty
    std::string album;
    bool hasAudio = false;  // an audio stream whose rate and channels its packets tell

    // Nothing when the file cannot be opened as media at all. Reads the container header
    // and, where that does not tell the audio's format, the first frames: cheap enough to
    // run over a whole library.
    static std::optional<AudioTags> read(const std::filesystem::path& path);
};

}  // namespace kestrel
