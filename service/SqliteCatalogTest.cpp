#include "service/SqliteCatalog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "tests/Fixtures.h"

namespace kestrel {
namespace {

TrackInfo song(const std::string& digest, const std::string& artist = "Artist", const std::string& title = "Title") {
    TrackInfo info;
    info.artist = artist;
    info.title = title;
    info.durationSeconds = 61.5;
    info.sourcePath = "/music/" + digest + ".ogg";
    info.digest = digest;
    return info;
}

TrackIndex sampleIndex(uint32_t seed) {
    TrackIndex index;
    for (uint32_t i = 0; i < 500; ++i) index.entries.push_back({(i * 7919u + seed) & 0xFFFFFu, i / 6 * 3 + seed % 5});
    index.entries.push_back({0xFFFFF, 300000});  // the largest code, a time of more than 100 minutes
    for (uint32_t i = 0; i < 80; ++i) {
        OnsetMark mark;
        mark.time = i * 17;
        mark.band = static_cast<uint8_t>(i % 8);
        mark.inWholeSong = i % 3 == 0;
        mark.firstWindow = i / 4;
        mark.windowCount = i % 3 == 1 ? 0 : 1 + i % 5;
        index.onsets.push_back(mark);
    }
    index.windowSpacingSeconds = 0.25;
    return index;
}

TEST(SqliteCatalog, StoresTracksAndTheirIndexAndRemovesThem) {
    test::TempDir dir;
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
    EXPECT_FALSE(catalog.removeTrack(a));
    EXPECT_FALSE(catalog.track(a));
    ASSERT_EQ(catalog.listTracks().size(), 1u);
    EXPECT_EQ(catalog.trackIds(), std::vector<int64_t>{b});
    EXPECT_EQ(catalog.stats().indexEntries, static_cast<int64_t>(second.entries.size()));
    // Ids are never given again, so a reader that has seen up to b needs nothing older.
    EXPECT_GT(catalog.addTrack(song("cc"), first), b);
}

TEST(SqliteCatalog, RefusesASecondCopyOfTheSameFile) {
    test::TempDir dir;
    SqliteCatalog catalog(dir / "catalog.sqlite");
    const int64_t id = catalog.addTrack(song("same"), sampleIndex(1));
    try {
        catalog.addTrack(song("same", "Someone", "Else"), sampleIndex(2));
        FAIL() << "a duplicate was stored";
    } catch (const DuplicateTrack& duplicate) {
        EXPECT_EQ(duplicate.existingId, id);
    }
    EXPECT_EQ(catalog.listTracks().size(), 1u);
    ASSERT_TRUE(catalog.findByDigest("same"));
    EXPECT_EQ(catalog.findByDigest("same")->artist, "Artist");
    EXPECT_FALSE(catalog.findByDigest("other"));
}

TEST(SqliteCatalog, KeepsTextThatLooksLikeSqlVerbatim) {
    test::TempDir dir;
    SqliteCatalog catalog(dir / "catalog.sqlite");
    const std::vector<std::string> texts = {"Robert'); DROP TABLE tracks;--", "O'Brien", "\"quoted\" \\ back",
                                            "100% _wild_ *", "?1 ?2 :name @x $y", "Bj\xc3\xb6rk \xe2\x80\x94 \xe6\x97\xa5",
                                            std::string("nul\0inside", 10)};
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
    SqliteCatalog reader(dir / "catalog.sqlite");
    SqliteCatalog writer(dir / "catalog.sqlite");
    const int64_t before = reader.changeCounter();
    EXPECT_EQ(reader.changeCounter(), before);
    writer.addTrack(song("x"), sampleIndex(3));
    EXPECT_NE(reader.changeCounter(), before);
    EXPECT_EQ(reader.listTracks().size(), 1u);
}

TEST(SqliteCatalog, OpeningSomethingElseFailsClearly) {
    test::TempDir dir;
    std::ofstream(dir / "not.sqlite") << std::string(4096, 'x');
    EXPECT_THROW(SqliteCatalog(dir / "not.sqlite"), std::runtime_error);
    std::filesystem::create_directories(dir / "folder");
    EXPECT_THROW(SqliteCatalog(dir / "folder"), std::runtime_error);
}

TEST(SqliteCatalog, DamagedIndexDataIsAnErrorNotACrash) {
    test::TempDir dir;
    const auto path = dir / "catalog.sqlite";
    {
        SqliteCatalog catalog(path);
        catalog.addTrack(song("d"), sampleIndex(4));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE track_index SET entries = x'789c0000', entries_size = 1000000", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    SqliteCatalog catalog(path);
    EXPECT_THROW(catalog.forEachTrackAfter(0, [](const TrackInfo&, TrackIndex&&) {}), std::runtime_error);
}

}  // namespace
}  // namespace kestrel
