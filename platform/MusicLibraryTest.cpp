/*
 * Builds real folders of generated songs and checks what songs() lists, in which order, and that
 * the asset URLs lead back to the files. The second test covers roots that cannot be walked.
 */
#include "platform/MusicLibrary.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/LibraryAssetUrl.h"
#include "tests/Fixtures.h"
#include "tests/TaggedMusic.h"

namespace kestrel {
namespace {

TEST(MusicLibrary, ListsTheSongsOfTheWholeFolderByTitle) {
    test::TempDir music;
    std::filesystem::create_directories(music / "Nimbus/Rain Songs");
    std::filesystem::create_directories(music / ".cache");
    test::makeTaggedSong(music / "Nimbus/Rain Songs/03 drizzle.mp3", 1.5, "Drizzle", "Nimbus");
    // With an empty title tag the file name without its extension becomes the title, here
    // "untagged tune".
    test::makeTaggedSong(music / "untagged tune.wav", 1.5, "", "");
    test::makeTaggedSong(music / "b.m4a", 1.5, "apple", "Orchard");
    test::makeTaggedSong(music / "loud.aif", 1.5, "Cymbal", "Percussion Unit");
    test::makeTaggedSong(music / "lossless.flac", 1.5, "Lossless", "Nobody");
    test::makeTaggedSong(music / "Nimbus/fog.ogg", 1.5, "Fog", "Nimbus");
    test::makeTaggedSong(music / "mist.opus", 1.5, "Mist", "Nimbus");
    test::makeTaggedSong(music / "notes.mid.wav", 1.5, "", "");
    // The content is still a valid wav, so it is the name that must keep this file out.
    std::filesystem::rename(music / "notes.mid.wav", music / "notes.mid");  // no such kind
    test::makeTaggedSong(music / ".cache/hidden.mp3", 1.5, "Hidden", "Nobody");
    std::ofstream(music / "fake.mp3") << "this is not music";
    // Random bytes under a song's name: the mp3 reader would take them on the name alone.
    {
        std::ofstream broken(music / "broken song.mp3", std::ios::binary);
        // A fixed start value gives the same bytes on every run, so a failure can be repeated.
        uint32_t state = 12345;
        for (int i = 0; i < 200000; ++i) {
            state = state * 1664525u + 1013904223u;
            broken.put(static_cast<char>(state >> 24));
        }
    }

    const std::vector<MediaItem> songs = MusicLibrary(music.path()).songs();
    // Eleven files were made; notes.mid, the one in .cache, fake.mp3 and the broken song drop out.
    // This must be an ASSERT, because the loop below indexes the seven expected rows by the size
    // of the list.
    ASSERT_EQ(songs.size(), 7u);
    // By plain byte order "apple" would come after "Mist", so this order also checks that case is
    // ignored.
    const char* const expected[][2] = {{"apple", "Orchard"}, {"Cymbal", "Percussion Unit"}, {"Drizzle", "Nimbus"},
                                       {"Fog", "Nimbus"},    {"Lossless", "Nobody"},         {"Mist", "Nimbus"},
                                       {"untagged tune", ""}};
    for (size_t i = 0; i < songs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(songs[i].title, expected[i][0]);
        EXPECT_EQ(songs[i].artist, expected[i][1]);
        const std::optional<LibraryAssetUrl> url = LibraryAssetUrl::parse(songs[i].assetUrl);
        ASSERT_TRUE(url.has_value());
        EXPECT_TRUE(std::filesystem::is_regular_file(music / url->relativePath.string()));
    }
    // A path with a folder and spaces must survive the trip through the URL unchanged.
    EXPECT_EQ(LibraryAssetUrl::parse(songs[2].assetUrl)->relativePath, "Nimbus/Rain Songs/03 drizzle.mp3");
}

TEST(MusicLibrary, AMissingFolderIsAnEmptyLibrary) {
    test::TempDir dir;
    EXPECT_TRUE(MusicLibrary(dir / "no such folder").songs().empty());
    // The temporary stream creates an empty file and closes it at once. A root that is a file
    // fails when the walk is opened, just as a missing one does.
    std::ofstream(dir / "a file");
    EXPECT_TRUE(MusicLibrary(dir / "a file").songs().empty());
}

}  // namespace
}  // namespace kestrel
