/*
 * Checks tag reading on real files made for each test in a temporary folder. One test compares
 * title and artist across container formats, one expects nothing for files that hold no media, and
 * one makes sure that a name resembling an address is opened as a file.
 */
#include "platform/AudioTags.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/Fixtures.h"
#include "tests/TaggedMusic.h"

namespace kestrel {
namespace {

TEST(AudioTags, ReadsTitleAndArtistOfEachContainer) {
    test::TempDir dir;
    struct Case {
        const char* name;
        const char* title;
        const char* artist;
    };
    const Case cases[] = {
        {"song.mp3", "Über den Wolken", "Ærøskøbing Brass"},
        {"song.m4a", "Long Road", "The Quiet Ones"},
        {"song.flac", "Rain", "Nimbus"},
        {"song.ogg", "Ogg Title", "Ogg Artist"},  // Vorbis comments sit on the stream
        {"song.aif", "Aiff Title", "Aiff Artist"},
        {"plain.wav", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::makeTaggedSong(dir / c.name, 1.5, c.title, c.artist);
        const std::optional<AudioTags> tags = AudioTags::read(dir / c.name);
        // Stops the test here when nothing was read, since the checks below dereference the
        // optional.
        ASSERT_TRUE(tags.has_value());
        EXPECT_TRUE(tags->hasAudio);
        EXPECT_EQ(tags->title, c.title);
        EXPECT_EQ(tags->artist, c.artist);
    }
}

TEST(AudioTags, NothingForFilesThatAreNoMedia) {
    test::TempDir dir;
    // Text under an audio extension: the name alone must not make it media. The next line creates
    // a file of zero bytes.
    std::ofstream(dir / "notes.mp3") << "shopping list: milk, eggs\n";
    std::ofstream(dir / "empty.wav");
    EXPECT_FALSE(AudioTags::read(dir / "notes.mp3").has_value());
    EXPECT_FALSE(AudioTags::read(dir / "empty.wav").has_value());
    EXPECT_FALSE(AudioTags::read(dir / "missing.mp3").has_value());
}

TEST(AudioTags, ANameIsAlwaysALocalFile) {
    // "http:song.mp3" is a file in the current folder, not an address to fetch.
    test::TempDir dir;
    test::makeTaggedSong(dir / "http:song.mp3", 1.0, "Local", "Only");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::optional<AudioTags> tags = AudioTags::read("http:song.mp3");
    // The working directory belongs to the whole process, so it is restored before the assertions,
    // where a failure would leave the test early.
    std::filesystem::current_path(before);
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(tags->title, "Local");
}

}  // namespace
}  // namespace kestrel
