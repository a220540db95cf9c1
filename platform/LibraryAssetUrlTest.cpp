/*
 * Checks LibraryAssetUrl::make and parse against fixed tables: which URL a path gets, that the URL
 * reads back to the same path and kind, and which paths and URLs are turned away.
 */
#include "platform/LibraryAssetUrl.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Each path goes through make and its URL through parse, so the two must agree as well as match
// the table. The rows cover characters with a meaning in URLs, letters of several UTF-8 bytes
// (each byte is escaped by itself, "ö" as "%C3%B6"), extensions in capitals and aliases. Dots
// inside "..hidden..name.aif" are allowed, as no step of the path is "..".
TEST(LibraryAssetUrl, NamesEverySongOnceAndReadsBackItsPlace) {
    struct Case {
        const char* path;
        const char* url;
        const char* kind;
    };
    const Case cases[] = {
        {"song.mp3", "kestrel-library://item/song.mp3?ext=mp3", "mp3"},
        {"Artist/Album/01 Track.m4a", "kestrel-library://item/Artist/Album/01%20Track.m4a?ext=m4a", "m4a"},
        {"a?b#c%d&e.wav", "kestrel-library://item/a%3Fb%23c%25d%26e.wav?ext=wav", "wav"},
        {"Björk/Jóga.AIFF", "kestrel-library://item/Bj%C3%B6rk/J%C3%B3ga.AIFF?ext=aif", "aif"},
        {"..hidden..name.aif", "kestrel-library://item/..hidden..name.aif?ext=aif", "aif"},
        {"Lossless/Track.FLAC", "kestrel-library://item/Lossless/Track.FLAC?ext=flac", "flac"},
        {"tune.ogg", "kestrel-library://item/tune.ogg?ext=ogg", "ogg"},
        {"tune.oga", "kestrel-library://item/tune.oga?ext=ogg", "ogg"},
        {"voice.opus", "kestrel-library://item/voice.opus?ext=opus", "opus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<std::string> url = LibraryAssetUrl::make(c.path);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(*url, c.url);
        const std::optional<LibraryAssetUrl> parsed = LibraryAssetUrl::parse(*url);
        ASSERT_TRUE(parsed.has_value());
        // The path comes back as it was given, capitals included; only the kind is normalized.
        EXPECT_EQ(parsed->relativePath, std::filesystem::path(c.path));
        EXPECT_EQ(parsed->kind, c.kind);
    }
}

// Two separate reasons appear here: an absolute path or a ".." step leaves the library, and an
// extension such as "mid" or "txt", or none, gives no kind.
TEST(LibraryAssetUrl, MakesNoUrlForSongsItCannotName) {
    for (const char* path : {"/home/u/Music/song.mp3", "../song.mp3", "a/../../song.mp3", "song.mid", "song",
                             "notes.txt", ""}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(LibraryAssetUrl::make(path).has_value());
    }
}

// Each URL breaks one rule of parse or more. "ext=mp3&x=1" fails because everything after "?ext="
// is taken as the kind. "%2Fetc%2Fx.mp3" decodes to an absolute path, and in "bad%2.mp3" the
// escape's second character is a dot, not a hex digit.
TEST(LibraryAssetUrl, RefusesUrlsOfOtherSchemesKindsOrPlaces) {
    for (const char* url : {
             "ipod-library://item/item.mp3?id=42",
             "file:///home/u/Music/song.mp3",
             "kestrel-library://item/song.mp3",           // no kind
             "kestrel-library://item/song.mid?ext=mid",    // a kind the exporter does not take
             "kestrel-library://item/song.oga?ext=oga",    // named by its kind, not its extension
             "kestrel-library://item/song.mp3?ext=wav",    // kind and file disagree
             "kestrel-library://item/song.mp3?ext=mp3&x=1",
             "kestrel-library://item/../secret.mp3?ext=mp3",
             "kestrel-library://item/%2E%2E/secret.mp3?ext=mp3",  // the same, encoded
             "kestrel-library://item//etc/x.mp3?ext=mp3",
             "kestrel-library://item/%2Fetc%2Fx.mp3?ext=mp3",
             "kestrel-library://item/a%00.mp3?ext=mp3",
             "kestrel-library://item/bad%2.mp3?ext=mp3",
             "kestrel-library://item/bad%zz.mp3?ext=mp3",
             "kestrel-library://other/song.mp3?ext=mp3",
             "",
         }) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(LibraryAssetUrl::parse(url).has_value());
    }
}

}  // namespace
}  // namespace kestrel
