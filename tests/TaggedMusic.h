#pragma once
// Songs with tags for the tests of the music library, the exporter and the desktop app:
// sox makes the music, lame or ffmpeg encodes it and writes the tags. Header-only so that
// any test executable can use it without a change to its source list.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/Fixtures.h"

namespace kestrel::test {

// A song of the kind its extension names (mp3, m4a, wav, aif, flac, ogg) carrying the
// given title and artist tags (none when both are empty). An mp3 gets an ID3v2 tag at
// the front, an ID3v1 tag at the end and lame's Info frame, as a ripped song has.
inline void makeTaggedSong(const std::filesystem::path& path, double seconds, const std::string& title,
                           const std::string& artist) {
    const std::filesystem::path wav = path.string() + ".source.wav";
    makeMusic(wav, seconds, "-r 44100 -c 2");
    const std::string extension = path.extension().string();
    const bool tagged = !title.empty() || !artist.empty();
    std::string command;
    if (extension == ".mp3") {
        command = "lame --quiet -b 128";
        if (tagged) command += " --add-id3v2 --tt " + quoted(title) + " --ta " + quoted(artist);
        command += " " + quoted(wav.string()) + " " + quoted(path.string());
    } else if (extension == ".wav" && !tagged) {
        std::filesystem::rename(wav, path);
        return;
    } else {
        command = "ffmpeg -nostdin -v error -y -i " + quoted(wav.string());
        if (extension == ".m4a") command += " -c:a aac -b:a 128k";
        // The AIFF writer knows the artist only as the author of an AUTH chunk.
        const std::string artistKey = extension == ".aif" ? "author" : "artist";
        if (tagged) command += " -metadata title=" + quoted(title) + " -metadata " + artistKey + "=" + quoted(artist);
        command += " " + quoted(path.string());
    }
    const int status = runCommand(command + " 2>/dev/null");
    std::filesystem::remove(wav);
    if (status != 0) throw std::runtime_error("could not make " + path.string());
}

}  // namespace kestrel::test
