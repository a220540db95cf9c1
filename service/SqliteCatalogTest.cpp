/*
 * Exercises the catalog on real files in temporary folders: storing and reading back, duplicates,
 * odd text, damage, and opening by several processes or without write access. song and sampleIndex
 * build predictable tracks, and executeSql changes a file behind the class's back to produce
 * damage that its own methods would not write. Tests that need separate processes fork, and each
 * child reports through its exit status alone.
 */
#include "service/SqliteCatalog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "service/Matcher.h"
#include "tests/Fixtures.h"
#include "tests/LogLines.h"

namespace kestrel {
namespace {

// The digest decides whether two songs are the same, so tests vary it and may leave the rest
// alone. The duration has an exact binary form, which lets EXPECT_EQ compare it after storage.
TrackInfo song(const std::string& digest, const std::string& artist = "Artist", const std::string& title = "Title") {
    TrackInfo info;
    info.artist = artist;
    info.title = title;
    info.durationSeconds = 61.5;
    info.sourcePath = "/music/" + digest + ".ogg";
    info.digest = digest;
    return info;
}

// Gives 501 entries and 80 onsets that depend only on `seed`, so a test can compare what it loads
// with what it stored.
TrackIndex sampleIndex(uint32_t seed) {
    TrackIndex index;
    // Codes wrap at 20 bits: with seed 1, i = 133 gives 1053228, which is masked to 4652. Six
    // entries in a row share a time, which then rises by 3, so i = 13 with seed 1 has time 2 * 3 +
    // 1 = 7.
    for (uint32_t i = 0; i < 500; ++i) index.entries.push_back({(i * 7919u + seed) & 0xFFFFFu, i / 6 * 3 + seed % 5});
    index.entries.push_back({0xFFFFF, 300000});  // the largest code, a time of more than 100 minutes
    for (uint32_t i = 0; i < 80; ++i) {
        OnsetMark mark;
        mark.time = i * 17;
        mark.band = static_cast<uint8_t>(i % 8);
        mark.inWholeSong = i % 3 == 0;
        mark.firstWindow = i / 4;
        // Covers the combinations with `inWholeSong`: i = 3 is in the whole song with 4 windows, i
        // = 4 is in neither, and i = 5 is in 1 window only.
        mark.windowCount = i % 3 == 1 ? 0 : 1 + i % 5;
        index.onsets.push_back(mark);
    }
    index.windowSpacingSeconds = 0.25;
    return index;
}

TEST(SqliteCatalog, StoresTracksAndTheirIndexAndRemovesThem) {
    test::TempDir dir;
    // The folder "sub" does not exist yet, so this also covers the constructor making it.
    SqliteCatalog catalog(dir / "sub" / "catalog.sqlite");
    const TrackIndex first = sampleIndex(1), second = sampleIndex(2);
    const int64_t a = catalog.addTrack(song("aa"), first);
    const int64_t b = catalog.addTrack(song("bb", "Other", "Song"), second);
    EXPECT_LT(a, b);

    std::vector<std::pair<TrackInfo, TrackIndex>> loaded;
    catalog.forEachTrackAfter(0, [&](const TrackInfo& info, TrackIndex&& index) { loaded.emplace_back(info, index); });
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].second.entries, first.entries);
    EXPECT_EQ(loaded[0].second.onsets, first.onsets);
    EXPECT_EQ(loaded[0].second.windowSpacingSeconds, 0.25);
    EXPECT_EQ(loaded[1].first.artist, "Other");
    EXPECT_EQ(loaded[1].first.durationSeconds, 61.5);

    size_t after = 0;
    // Starting after the first id must leave out that song itself, as the bound is exclusive.
    catalog.forEachTrackAfter(a, [&](const TrackInfo& info, TrackIndex&&) {
        EXPECT_EQ(info.id, b);
        ++after;
    });
    EXPECT_EQ(after, 1u);

    const CatalogStats stats = catalog.stats();
    EXPECT_EQ(stats.tracks, 2);
    EXPECT_EQ(stats.indexEntries, static_cast<int64_t>(first.entries.size() + second.entries.size()));
    EXPECT_GT(stats.fileBytes, 0);

    EXPECT_TRUE(catalog.removeTrack(a));
    // Removing the same id again finds no row and says so instead of throwing.
    EXPECT_FALSE(catalog.removeTrack(a));
    EXPECT_FALSE(catalog.track(a));
    ASSERT_EQ(catalog.listTracks().size(), 1u);
    EXPECT_EQ(catalog.trackIds(), std::vector<int64_t>{b});
    // The entries of the removed song are gone from the sum; removeTrack names only `tracks`, so
    // the index row went through the cascade.
    EXPECT_EQ(catalog.stats().indexEntries, static_cast<int64_t>(second.entries.size()));
    // Ids are never given again, so a reader that has seen up to b needs nothing older.
    EXPECT_GT(catalog.addTrack(song("cc"), first), b);
}

TEST(SqliteCatalog, RefusesASecondCopyOfTheSameFile) {
    test::TempDir dir;
    SqliteCatalog catalog(dir / "catalog.sqlite");
    const int64_t id = catalog.addTrack(song("same"), sampleIndex(1));
    try {
        // Artist, title and index all differ from the first song; the equal digest alone makes it
        // a duplicate.
        catalog.addTrack(song("same", "Someone", "Else"), sampleIndex(2));
        FAIL() << "a duplicate was stored";
    } catch (const DuplicateTrack& duplicate) {
        EXPECT_EQ(duplicate.existingId, id);
    }
    EXPECT_EQ(catalog.listTracks().size(), 1u);
    ASSERT_TRUE(catalog.findByDigest("same"));
    // The refused copy must not have overwritten what was stored first.
    EXPECT_EQ(catalog.findByDigest("same")->artist, "Artist");
    EXPECT_FALSE(catalog.findByDigest("other"));
}

TEST(SqliteCatalog, KeepsTextThatLooksLikeSqlVerbatim) {
    test::TempDir dir;
    SqliteCatalog catalog(dir / "catalog.sqlite");
    // Quotes, wildcards, parameter names, UTF-8 and a NUL byte would each show up if a value were
    // spliced into SQL or cut at a terminator. The last string needs its length of 10 given, or it
    // would end at the NUL.
    const std::vector<std::string> texts = {"Robert'); DROP TABLE tracks;--", "O'Brien", "\"quoted\" \\ back",
                                            "100% _wild_ *", "?1 ?2 :name @x $y", "Bj\xc3\xb6rk \xe2\x80\x94 \xe6\x97\xa5",
                                            std::string("nul\0inside", 10)};
    // The number appended keeps the digests distinct. The text is part of the digest as well, so
    // findByDigest has to match it in a WHERE clause.
    for (size_t i = 0; i < texts.size(); ++i) catalog.addTrack(song(texts[i] + std::to_string(i), texts[i], texts[i]), sampleIndex(1));
    const auto tracks = catalog.listTracks();
    ASSERT_EQ(tracks.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(tracks[i].artist, texts[i]);
        EXPECT_EQ(tracks[i].title, texts[i]);
        EXPECT_EQ(tracks[i].digest, texts[i] + std::to_string(i));
        ASSERT_TRUE(catalog.findByDigest(texts[i] + std::to_string(i)));
    }
}

TEST(SqliteCatalog, AnotherConnectionSeesCommitsAndTheChangeCounterMoves) {
    test::TempDir dir;
    // Opened before the write, so the reader must notice a commit made by a connection other than
    // its own.
    SqliteCatalog reader(dir / "catalog.sqlite");
    SqliteCatalog writer(dir / "catalog.sqlite");
    const int64_t before = reader.changeCounter();
    // Without a write in between, the counter has to stay put, or a caller polling it would reload
    // for nothing.
    EXPECT_EQ(reader.changeCounter(), before);
    writer.addTrack(song("x"), sampleIndex(3));
    EXPECT_NE(reader.changeCounter(), before);
    EXPECT_EQ(reader.listTracks().size(), 1u);
}

TEST(SqliteCatalog, OpeningSomethingElseFailsClearly) {
    test::TempDir dir;
    // A full page of bytes without SQLite's file header, so opening must fail rather than start a
    // new catalog over it.
    std::ofstream(dir / "not.sqlite") << std::string(4096, 'x');
    EXPECT_THROW(SqliteCatalog(dir / "not.sqlite"), std::runtime_error);
    std::filesystem::create_directories(dir / "folder");
    EXPECT_THROW(SqliteCatalog(dir / "folder"), std::runtime_error);
}

// Uses a plain connection of its own, without the checks and settings of SqliteCatalog. A failing
// statement is reported but the connection is still closed.
void executeSql(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(SqliteCatalog, ADamagedTrackIsSkippedWithALogLineFoundByCheckAndRemovable) {
    const struct {
        const char* name;
        std::string damage;  // applied to track 2
    } cases[] = {
        {"not zlib", "UPDATE track_index SET entries = x'789c0000', entries_size = 1000 WHERE track_id = 2"},
        {"a size past any", "UPDATE track_index SET entries_size = 4000000000 WHERE track_id = 2"},
        {"the count disagrees", "UPDATE track_index SET entry_count = entry_count - 1 WHERE track_id = 2"},
        {"cut onsets", "UPDATE track_index SET onsets = substr(onsets, 1, 10) WHERE track_id = 2"},
        {"an onset count of nothing", "UPDATE track_index SET onset_count = -5 WHERE track_id = 2"},
    };
    // Each case starts from a fresh catalog whose songs "a", "b" and "c" get the ids 1, 2 and 3.
    // The size case, for instance, claims 4000000000 bytes for 501 entries, which may take 4008 at
    // most.
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto path = dir / "catalog.sqlite";
        {
            // The inner scope closes this connection before the file is damaged from outside.
            SqliteCatalog catalog(path);
            for (const char* digest : {"a", "b", "c"}) catalog.addTrack(song(digest, "Artist", digest), sampleIndex(4));
        }
        executeSql(path, c.damage);
        test::LogLines log;
        SqliteCatalog catalog(path);
        std::vector<int64_t> served;
        catalog.forEachTrackAfter(0, [&](const TrackInfo& info, TrackIndex&&) { served.push_back(info.id); });
        // Song 3 comes after the damaged one, so its presence shows that reading went on past the
        // damage.
        EXPECT_EQ(served, (std::vector<int64_t>{1, 3})) << c.name;
        ASSERT_GE(log.all().size(), 1u) << c.name;
        EXPECT_NE(log.all()[0].find("track 2 (Artist - b) is damaged"), std::string::npos) << log.all()[0];
        EXPECT_NE(log.all()[0].find("kestrel catalog remove 2"), std::string::npos) << log.all()[0];

        // The service starts with the rest.
        EXPECT_EQ(Matcher(catalog).trackCount(), 2u) << c.name;

        const std::vector<CatalogProblem> problems = catalog.check();
        ASSERT_EQ(problems.size(), 1u) << c.name;
        EXPECT_EQ(problems[0].trackId, 2) << c.name;
        // Deleting does not decode the index, so a damaged song can still be removed, and check()
        // then finds nothing.
        EXPECT_TRUE(catalog.removeTrack(2));
        EXPECT_TRUE(catalog.check().empty()) << c.name;
    }
}

TEST(SqliteCatalog, CheckFindsTracksWithoutIndexAndDamageToTheFile) {
    test::TempDir dir;
    const auto path = dir / "catalog.sqlite";
    {
        SqliteCatalog catalog(path);
        catalog.addTrack(song("a"), sampleIndex(1));
        EXPECT_TRUE(catalog.check().empty());
    }
    // Leaves the `tracks` row without its index row, a state that addTrack cannot produce because
    // it writes both in one transaction.
    executeSql(path, "PRAGMA foreign_keys=OFF; DELETE FROM track_index WHERE track_id = 1");
    SqliteCatalog catalog(path);
    const auto problems = catalog.check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].trackId, 1);
    EXPECT_NE(problems[0].what.find("has no index data"), std::string::npos) << problems[0].what;
}

TEST(SqliteCatalog, ASchemaValueThatIsNoNumberIsNamed) {
    test::TempDir dir;
    const auto path = dir / "catalog.sqlite";
    { SqliteCatalog catalog(path); }
    executeSql(path, "UPDATE meta SET value = 'one' WHERE key = 'schema'");
    // The two modes reach the schema number by different routes, createSchema for writing and
    // checkSchema for reading, and must give the same message.
    for (const auto access : {SqliteCatalog::Access::ReadWrite, SqliteCatalog::Access::Read}) {
        try {
            SqliteCatalog catalog(path, access);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(path.string() + ": its schema value \"one\" is no number"),
                      std::string::npos)
                << error.what();
        }
    }
}

// Each round lets four processes race to set up one new file. The race depends on timing, so it is
// repeated 40 times.
TEST(SqliteCatalog, ProcessesThatMakeTheSameCatalogAtOnceAllSucceed) {
    test::TempDir dir;
    for (int round = 0; round < 40; ++round) {
        const auto path = dir / ("c" + std::to_string(round) + ".sqlite");
        std::vector<pid_t> children;
        for (int i = 0; i < 4; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                try {
                    SqliteCatalog catalog(path);
                    catalog.addTrack(song("d" + std::to_string(i)), sampleIndex(static_cast<uint32_t>(i)));
                    // A child leaves through _exit, so it neither runs the destructor of the
                    // parent's TempDir nor goes on with the remaining tests.
                    _exit(0);
                } catch (...) {
                    _exit(1);
                }
            }
            children.push_back(child);
        }
        // Every child is waited for before counting; with four different digests, four tracks must
        // be there.
        for (const pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        EXPECT_EQ(SqliteCatalog(path).listTracks().size(), 4u);
    }
}

TEST(SqliteCatalog, AReadOnlyFolderStillLetsTheCatalogBeReadAndSaysWhyItCannotBeWritten) {
    test::TempDir dir;
    const auto folder = dir / "ro";
    const auto path = folder / "catalog.sqlite";
    {
        SqliteCatalog catalog(path);
        catalog.addTrack(song("a"), sampleIndex(1));
    }
    // Root passes every permission check: the checks run as another user then.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    // Without write permission on the folder SQLite cannot make its WAL files there, which is the
    // case the reader's immutable mode exists for.
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        try {
            // Each way to fail has its own exit status, since an assertion in the child would not
            // reach the parent's test result.
            if (SqliteCatalog(path, SqliteCatalog::Access::Read).listTracks().size() != 1) _exit(4);
        } catch (...) {
            _exit(5);
        }
        try {
            SqliteCatalog writable(path);
            _exit(6);
        } catch (const std::runtime_error& error) {
            _exit(std::string(error.what()).find("read-only for this user") != std::string::npos ? 0 : 7);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Restored before the assertions, which may return early, so that the temporary folder can be
    // deleted in any case.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no other user, 4/5: not read, 6: opened to write, 7: unclear message";
}

}  // namespace
}  // namespace kestrel
