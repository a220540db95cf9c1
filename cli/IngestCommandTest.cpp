// The ingest and catalog commands through the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "tests/Fixtures.h"
#include "tests/KestrelCommand.h"
#include "tests/SongSynth.h"

namespace kestrel {
namespace {

using test::quoted;

using test::Outcome;

// Each call is a new process, so whatever a later call reports must have come from the catalog
// file.
Outcome kestrel(const test::TempDir& dir, const std::string& arguments) { return test::kestrel(dir.path(), arguments); }

// EXPECT is used because ASSERT cannot return from a function with a result. If the output is not
// JSON, parse throws and the test fails there.
nlohmann::json listJson(const test::TempDir& dir, const std::filesystem::path& catalog) {
    const Outcome run = kestrel(dir, "catalog --catalog " + quoted(catalog.string()) + " list --json");
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out);
}

// Takes one catalog through a directory with a bad file, a repeated song, a song with given tags,
// a listing, the statistics and a removal. The steps build on each other: the track numbers depend
// on all the earlier ones.
TEST(IngestCommand, IngestsADirectorySkipsBadAndKnownFilesAndLooksAfterTheCatalog) {
    test::TempDir dir;
    const auto music = dir / "music";
    std::filesystem::create_directories(music / "inner");
    // The last argument differs from file to file, so that the songs differ and none is taken for
    // a duplicate.
    test::makeSong(music / "b.wav", 12.0, 1);
    test::makeSong(music / "inner" / "a.wav", 12.0, 2);
    // Three thousand letters z under an MP3 name: a regular file that cannot be decoded.
    std::ofstream(music / "broken.mp3") << std::string(3000, 'z');
    const auto catalog = dir / "c.sqlite";

    Outcome run = kestrel(dir, "ingest -j 2 --catalog " + quoted(catalog.string()) + " " + quoted(music.string()));
    EXPECT_EQ(run.status, 1) << "a skipped bad file is reported in the exit status";
    EXPECT_NE(run.err.find("skipped " + (music / "broken.mp3").string() + ": "), std::string::npos) << run.err;
    // The sorted order is b.wav, broken.mp3, inner/a.wav. Even with two jobs the numbers follow
    // that order, and the bad file uses up none. Without tags the title is the file name without
    // its extension.
    EXPECT_NE(run.out.find("added 1: Unknown artist - b"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("added 2: Unknown artist - a"), std::string::npos) << run.out;

    // The same audio under another artist and title is still a duplicate, so the given names play
    // no part in that decision.
    run = kestrel(dir, "ingest --catalog " + quoted(catalog.string()) + " --artist " + quoted("Me'; --") +
                           " --title T " + quoted((music / "b.wav").string()));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("already in the catalog as track 1"), std::string::npos) << run.err;

    test::makeSong(dir / "c.wav", 12.0, 3);
    // The quote and the dashes would change an SQL statement put together from text, so the
    // listing below must give them back unchanged.
    run = kestrel(dir, "ingest --catalog " + quoted(catalog.string()) + " --artist " + quoted("Me'; --") +
                           " --title T " + quoted((dir / "c.wav").string()));
    EXPECT_EQ(run.status, 0) << run.err;

    nlohmann::json tracks = listJson(dir, catalog);
    ASSERT_EQ(tracks.size(), 3u);
    // The new song is the third track and so has index 2.
    EXPECT_EQ(tracks[2]["artist"], "Me'; --");
    EXPECT_EQ(tracks[2]["title"], "T");
    EXPECT_NEAR(tracks[2]["duration"].get<double>(), 12.0, 0.01);
    // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(tracks[2]["sha256"].get<std::string>().size(), 64u);

    run = kestrel(dir, "catalog --catalog " + quoted(catalog.string()) + " stats --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto stats = nlohmann::json::parse(run.out);
    EXPECT_EQ(stats["tracks"], 3);
    EXPECT_GT(stats["index_entries"].get<int>(), 0);

    run = kestrel(dir, "catalog --catalog " + quoted(catalog.string()) + " remove 2");
    EXPECT_EQ(run.status, 0) << run.err;
    // The second removal finds nothing, which must be an error and not a silent success.
    run = kestrel(dir, "catalog --catalog " + quoted(catalog.string()) + " remove 2");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no track 2"), std::string::npos);
    EXPECT_EQ(listJson(dir, catalog).size(), 2u);

    run = kestrel(dir, "ingest --catalog " + quoted(catalog.string()) + " " + quoted((dir / "nothing").string()));
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("no such file or directory"), std::string::npos);
}

// Checks that a track counts as added only once it is fully stored: after a kill, the reported
// tracks are there, none lacks its index, and a second run completes the rest.
TEST(IngestCommand, AKilledIngestKeepsEveryFinishedTrack) {
    test::TempDir dir;
    const auto music = dir / "music";
    constexpr int kSongs = 24;
    test::makeSongs(music, kSongs, 30.0, 50);
    const auto catalog = dir / "c.sqlite";
    // Killed once a few songs are in, while later ones are being written.
    const test::KilledIngest run = test::killIngestAfter(catalog.string(), music, dir / "ingest.out", 3);
    ASSERT_TRUE(run.killed) << "the ingest ended before it could be killed";
    // The number of tracks that the killed process had reported before it died.
    const size_t reported = run.reported;
    ASSERT_GE(reported, 3u);

    const auto tracks = listJson(dir, catalog);
    // At least, not exactly: a track may be stored just before the kill, with its "added" line
    // never getting out.
    EXPECT_GE(tracks.size(), reported) << "a track reported as added was lost";
    // Fewer than all 24 shows that there was still work left when the kill came.
    EXPECT_LT(tracks.size(), static_cast<size_t>(kSongs));
    const Outcome check = kestrel(dir, "catalog --catalog " + quoted(catalog.string()) + " stats --json");
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(nlohmann::json::parse(check.out)["tracks"], tracks.size());
    // integrity_check prints "ok" for an intact database. The LEFT JOIN leaves NULL where a track
    // has no index row, so the count must be 0. The shell compares those two lines with the
    // expected ones, and status 0 means equal. The sqlite3 program must be installed.
    EXPECT_EQ(test::runCommand("test \"$(sqlite3 " + quoted(catalog.string()) +
                               " 'PRAGMA integrity_check; SELECT COUNT(*) FROM tracks t LEFT JOIN track_index i"
                               " ON i.track_id = t.id WHERE i.track_id IS NULL;')\" = \"$(printf 'ok\\n0')\""),
              0)
        << "the catalog is damaged or holds a track without its index";

    // Run again: the finished tracks are skipped, the rest added.
    const Outcome again = kestrel(dir, "ingest --catalog " + quoted(catalog.string()) + " " + quoted(music.string()));
    // The songs already there are skipped as duplicates, which leaves the status at 0.
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(listJson(dir, catalog).size(), static_cast<size_t>(kSongs));
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

TEST(IngestCommand, TagsAndFileNamesReachTheTerminalHarmlessAndJsonExact) {
    test::TempDir dir;
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // split, the A of "Artist" would become part of the last escape. The 3 of "31m" below is kept
    // apart for the same reason.
    const std::string artist = "Evil\x1b[2J\x07 \xe2\x80\xae" "Artist";
    const std::string title = "Two\nLines\rBack \xc2\x9b" "31m";
    // The file name holds control characters too, since the "added" line shows the name beside the
    // tags.
    const auto song = dir / "a\x1b]0;x\x07\nb.wav";
    test::makeSong(song, 6.0, 7);
    const auto catalog = dir / "c.sqlite";
    const Outcome run = kestrel(dir, "ingest --catalog " + quoted(catalog.string()) + " --artist " + quoted(artist) +
                                         " --title " + quoted(title) + " " + quoted(song.string()));
    ASSERT_EQ(run.status, 0) << run.err;
    const Outcome list = kestrel(dir, "catalog --catalog " + quoted(catalog.string()) + " list");
    ASSERT_EQ(list.status, 0) << list.err;
    // Both the line printed by ingest and the one printed by the listing are checked. A single
    // line break in each shows that those in the title and file name did not get through.
    for (const std::string& shown : {run.out, list.out}) {
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
        EXPECT_EQ(shown.find_first_of("\x1b\x07\r"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
        // Line feed and carriage return become spaces and the other control characters become
        // question marks. A character of several bytes gives one mark, not one per byte.
        EXPECT_NE(shown.find("Evil?[2J? ?Artist - Two Lines Back ?31m"), std::string::npos) << shown;
    }
    const nlohmann::json tracks = listJson(dir, catalog);
    ASSERT_EQ(tracks.size(), 1u);
    // JSON output escapes such characters, so the exact text can be given back there, unlike on
    // the terminal.
    EXPECT_EQ(tracks[0]["artist"], artist);
    EXPECT_EQ(tracks[0]["title"], title);
    EXPECT_EQ(tracks[0]["source"], song.string());
}

// Damages one of two tracks behind the program's back, then checks that the damage is found and
// named, and that removing the track leaves a catalog that passes.
TEST(IngestCommand, CatalogCheckNamesADamagedTrackAndRemoveClearsIt) {
    test::TempDir dir;
    test::makeSong(dir / "a.wav", 6.0, 11);
    test::makeSong(dir / "b.wav", 6.0, 12);
    const auto catalog = dir / "c.sqlite";
    const std::string where = "catalog --catalog " + quoted(catalog.string());
    ASSERT_EQ(kestrel(dir, "ingest --catalog " + quoted(catalog.string()) + " " + quoted((dir / "a.wav").string()) +
                               " " + quoted((dir / "b.wav").string())).status, 0);
    Outcome run = kestrel(dir, where + " check");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("the catalog is sound: 2 tracks read"), std::string::npos) << run.out;

    // Replaces the stored index entries of track 2 with a single zero byte; the row itself stays,
    // so only reading its content can show the damage.
    ASSERT_EQ(test::runCommand("sqlite3 " + quoted(catalog.string()) +
                               " \"UPDATE track_index SET entries = x'00' WHERE track_id = 2\""), 0);
    run = kestrel(dir, where + " check");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("track 2 (Unknown artist - b) is damaged"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("kestrel catalog remove 2 clears it"), std::string::npos) << run.out;
    run = kestrel(dir, where + " check --json");
    const auto report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out;
    // Exactly one problem: the undamaged track 1 must not be reported along with it.
    ASSERT_EQ(report["problems"].size(), 1u);
    EXPECT_EQ(report["problems"][0]["id"], 2);

    EXPECT_EQ(kestrel(dir, where + " remove 2").status, 0);
    EXPECT_EQ(kestrel(dir, where + " check").status, 0);
    run = kestrel(dir, where + " stats");
    EXPECT_EQ(run.status, 0) << run.err;
    // A command that only looks must fail on a missing catalog and must not create the file.
    run = kestrel(dir, "catalog --catalog " + quoted((dir / "none.sqlite").string()) + " stats");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("there is no catalog at"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "none.sqlite")) << "looking made an empty catalog";
}

// Opening a FIFO that nobody writes to would block, and /dev/zero never ends, so an ingest that
// tried to read either would hang this test instead of failing it.
TEST(IngestCommand, FifosAndDevicesAreSkippedAndNeverBlock) {
    test::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto catalog = dir / "c.sqlite";
    const Outcome run = kestrel(dir, "ingest --catalog " + quoted(catalog.string()) + " /dev/zero " +
                                         quoted((dir / "fifo").string()));
    // Both inputs exist, so the status comes from the skipped files and not from a missing one.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("skipped /dev/zero: not a regular file"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("fifo: not a regular file"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kestrel
