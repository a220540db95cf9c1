#include "service/PostgresCatalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <thread>

#include "codegen/Fingerprint.h"
#include "platform/PgConnection.h"
#include "service/PairKeys.h"
#include "service/QueryAnalysis.h"
#include "service/TrackDataCoding.h"
#include "tests/Fixtures.h"
#include "tests/LogLines.h"
#include "tests/PostgresFixture.h"

namespace kestrel {
namespace {

#define SKIP_WITHOUT_POSTGRES()                                                  \
    do {                                                                         \
        if (const std::string why = test::PostgresServers::unavailable(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

TrackInfo song(int number) {
    TrackInfo info;
    info.artist = "Artist " + std::to_string(number);
    info.title = "Title " + std::to_string(number);
    info.durationSeconds = 120;
    info.sourcePath = "/music/" + std::to_string(number) + ".ogg";
    info.digest = "digest-" + std::to_string(number);
    return info;
}

// Random codes, a few at each onset as the generator gives them, some drawn from a small
// pool so that songs share codes as real ones do.
TrackIndex randomIndex(unsigned seed, uint32_t units = 5200) {
    std::mt19937 random(seed);
    TrackIndex index;
    // Codes as the generator's of one onset each moment: one band and first gap, several
    // second gaps; a quarter of the moments of a few common gaps, which many songs share.
    for (uint32_t time = 0; time < units; time += 1 + random() % 3) {
        const bool common = random() % 4 == 0;
        const unsigned band = random() % 8;
        const unsigned first = common ? 1 + random() % 4 : 1 + random() % 250;
        for (unsigned i = 0, codes = 4 + random() % 5; i < codes; ++i) {
            const unsigned second = common ? 1 + random() % 6 : 1 + random() % 250;
            index.entries.push_back({static_cast<uint32_t>(Fingerprint::hashGaps(first, second, band)) & KeyRows::kCodeMask, time});
        }
    }
    std::sort(index.entries.begin(), index.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
    index.entries.erase(std::unique(index.entries.begin(), index.entries.end()), index.entries.end());
    for (uint32_t time = 0; time < units; time += 5 + random() % 20)
        index.onsets.push_back({time, static_cast<uint8_t>(random() % 8), random() % 2 == 0,
                                static_cast<uint32_t>(random() % 50), static_cast<uint32_t>(random() % 9)});
    index.windowSpacingSeconds = 0.25;
    return index;
}

// A query: the entries of a song from `start` for `length` units, timed from 0.
std::vector<IndexEntry> queryOf(const TrackIndex& index, uint32_t start, uint32_t length) {
    std::vector<IndexEntry> query;
    for (const IndexEntry& entry : index.entries)
        if (entry.time >= start && entry.time < start + length) query.push_back({entry.code, entry.time - start});
    return query;
}

// Two shards, the first with a streaming replica, and the record database beside it.
struct Servers {
    test::XdgSandbox sandbox;
    test::PostgresServers servers;
    int first = servers.addPrimary();
    int second = servers.addPrimary();
    int replica = -1;
    std::string records, shard1, shard2;
    Servers() {
        servers.createDatabase(first, "records");
        servers.createDatabase(first, "keys");
        servers.createDatabase(second, "keys");
        replica = servers.addReplica(first);
        records = servers.url({first, replica}, "records");
        shard1 = servers.url({first, replica}, "keys");
        shard2 = servers.url(second, "keys");
    }
};

TEST(PostgresCatalog, StoresSongsAcrossShardsAndProposesTheSameCandidatesAsAllPostingsWould) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    PostgresCatalog catalog(db.records, {db.shard1, db.shard2});
    std::vector<TrackIndex> indexes;
    std::vector<int64_t> ids;
    for (int i = 0; i < 12; ++i) {
        indexes.push_back(randomIndex(100 + static_cast<unsigned>(i)));
        ids.push_back(catalog.addTrack(song(i), indexes.back()));
    }
    EXPECT_THROW(catalog.addTrack(song(3), indexes[3]), DuplicateTrack);
    EXPECT_EQ(catalog.findByDigest("digest-5")->id, ids[5]);
    EXPECT_EQ(catalog.track(ids[7])->title, "Title 7");
    EXPECT_EQ(catalog.trackIds(), ids);
    ASSERT_EQ(catalog.listTracks().size(), 12u);

    // What was stored comes back whole, and an excerpt is exactly the asked-for span.
    size_t seen = 0;
    catalog.forEachTrackAfter(0, [&](const TrackInfo& info, TrackIndex&& index) {
        EXPECT_EQ(index.entries, indexes[seen].entries) << info.id;
        EXPECT_EQ(index.onsets, indexes[seen].onsets) << info.id;
        ++seen;
    });
    EXPECT_EQ(seen, 12u);
    const auto excerpt = catalog.excerpt(ids[2], 1000, 2500);
    ASSERT_TRUE(excerpt);
    std::vector<IndexEntry> expected;
    for (const IndexEntry& entry : indexes[2].entries)
        if (entry.time >= 1000 && entry.time < 2500) expected.push_back(entry);
    EXPECT_EQ(excerpt->entries, expected);
    EXPECT_EQ(excerpt->info.artist, "Artist 2");
    EXPECT_EQ(excerpt->windowSpacingSeconds, 0.25);
    for (const OnsetMark& onset : excerpt->onsets) EXPECT_TRUE(onset.time >= 1000 && onset.time < 2500);
    EXPECT_FALSE(catalog.excerpt(999999, 0, 100));
    // Many candidates at once: only the asked codes, by code; a song that is gone is marked.
    std::vector<uint32_t> wantedCodes = {expected[3].code, expected[40].code, indexes[9].entries[5].code};
    std::sort(wantedCodes.begin(), wantedCodes.end());
    const std::vector<TrackExcerpt> many = catalog.excerpts({{ids[2], 1000, 2500}, {999999, 0, 10}, {ids[9], 0, 5200}}, wantedCodes);
    ASSERT_EQ(many.size(), 3u);
    EXPECT_TRUE(many[0].found);
    EXPECT_FALSE(many[1].found);
    EXPECT_EQ(many[2].info.title, "Title 9");
    for (const TrackExcerpt& part : many) {
        EXPECT_TRUE(std::is_sorted(part.entries.begin(), part.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
            return x.code != y.code ? x.code < y.code : x.time < y.time;
        }));
        for (const IndexEntry& entry : part.entries) EXPECT_TRUE(std::binary_search(wantedCodes.begin(), wantedCodes.end(), entry.code));
    }
    size_t wanted = 0;
    for (const IndexEntry& entry : expected) wanted += std::binary_search(wantedCodes.begin(), wantedCodes.end(), entry.code);
    EXPECT_EQ(many[0].entries.size(), wanted);
    EXPECT_FALSE(many[2].entries.empty());

    // Totals and code counts agree with the songs.
    std::map<uint32_t, uint32_t> counts;
    size_t postings = 0;
    for (const TrackIndex& index : indexes) {
        for (const IndexEntry& entry : index.entries) ++counts[entry.code];
        postings += index.entries.size();
    }
    EXPECT_EQ(catalog.totals().tracks, 12u);
    EXPECT_EQ(catalog.totals().postings, postings);
    const std::vector<uint32_t> asked = {indexes[0].entries[0].code, indexes[4].entries[9].code, 17 * 251u, 3};
    const std::vector<uint32_t> answered = catalog.codeCounts(asked);
    for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(answered[i], counts[asked[i]]) << asked[i];

    // The shards' segments merged as songs came, one a song, into a few.
    const std::string segments = db.servers.psql(db.first, "keys", "SELECT count(*) FROM segments");
    EXPECT_LE(std::stoi(segments), 4) << segments;

    // The candidates equal those of every song's pair keys counted in one place, whatever
    // the segments and shards the postings were spread over.
    const std::vector<IndexEntry> query = queryOf(indexes[6], 2000, 400);
    std::vector<float> weights(query.size(), 1.0f);
    for (size_t i = 0; i < weights.size(); i += 5) weights[i] = 0;  // not looked up
    std::vector<uint32_t> queryCounts;
    for (const IndexEntry& entry : query) queryCounts.push_back(counts[entry.code]);
    const PairKeys::Lookup lookup = PairKeys::lookup(query, weights, queryCounts, 0);
    ASSERT_FALSE(lookup.pairs.empty());
    PairKeys::Gathered gathered(lookup);
    for (size_t s = 0; s < indexes.size(); ++s)
        for (const IndexEntry& key : PairKeys::of(indexes[s].entries)) gathered.add(key.code, ids[s], key.time);
    const std::vector<Candidate> reference =
        PairKeys::candidates(lookup, std::move(gathered), 5, 1, 200, PairKeys::commonLimit(postings), PostgresTuning{}.runnerUpShare);
    const std::vector<Candidate> found = catalog.candidates(query, weights, 5, 1000);
    ASSERT_EQ(found.size(), reference.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].trackId, reference[i].trackId);
        EXPECT_EQ(found[i].offset, reference[i].offset);
        EXPECT_EQ(found[i].votes, reference[i].votes);
        EXPECT_FLOAT_EQ(static_cast<float>(found[i].weight), static_cast<float>(reference[i].weight));
    }
    EXPECT_EQ(found[0].trackId, ids[6]);
    EXPECT_EQ(found[0].offset, 2000);
    // A query's first round trip also reads its keys: the same counts, totals and candidates.
    std::vector<FPCode> fpCodes;
    for (const IndexEntry& entry : query) fpCodes.push_back(FPCode(entry.time, static_cast<int>(entry.code)));
    const QueryAnalysis analysis(fpCodes);
    std::vector<uint32_t> analysisCodes;
    for (const IndexEntry& entry : analysis.entries()) analysisCodes.push_back(entry.code);
    const auto [totals, separateCounts] = catalog.totalsAndCounts(analysisCodes);
    const MatchSource::QueryStart begun = catalog.start(analysis, analysisCodes);
    EXPECT_EQ(begun.counts, separateCounts);
    EXPECT_EQ(begun.totals.postings, totals.postings);
    EXPECT_EQ(begun.totals.tracks, totals.tracks);
    const std::vector<float> analysisWeights(analysis.entries().size(), 1.0f);
    const std::vector<Candidate> separate = catalog.candidates(analysis, analysisWeights, separateCounts, 5, 1000);
    const std::vector<Candidate> together = catalog.candidatesFrom(begun, analysis, analysisWeights, 5, 1000);
    ASSERT_EQ(together.size(), separate.size());
    ASSERT_FALSE(together.empty());
    for (size_t i = 0; i < together.size(); ++i) {
        EXPECT_EQ(together[i].trackId, separate[i].trackId);
        EXPECT_EQ(together[i].offset, separate[i].offset);
        EXPECT_EQ(together[i].weight, separate[i].weight);
    }
    EXPECT_EQ(together[0].trackId, ids[6]);

    // A removed song is proposed no more; its postings go with the next merge.
    ASSERT_TRUE(catalog.removeTrack(ids[6]));
    EXPECT_FALSE(catalog.removeTrack(ids[6]));
    EXPECT_EQ(catalog.codeCounts({indexes[6].entries[0].code})[0], counts[indexes[6].entries[0].code] - 1);
    const std::vector<Candidate> after = catalog.candidates(query, weights, 5, 1000);
    for (const Candidate& candidate : after) EXPECT_NE(candidate.trackId, ids[6]);
    EXPECT_EQ(catalog.totals().tracks, 11u);
    {
        PostgresTuning oneSegment;
        oneSegment.maxSegments = 1;
        PostgresCatalog merging(db.records, {db.shard1, db.shard2}, oneSegment);
        indexes.push_back(randomIndex(112));
        merging.addTrack(song(12), indexes.back());
    }
    EXPECT_EQ(db.servers.psql(db.first, "keys", "SELECT count(*) FROM segments"), "1");
    size_t firstShard = 0;
    for (size_t s = 0; s < indexes.size(); ++s)
        if (s != 6)
            for (const IndexEntry& key : PairKeys::of(indexes[s].entries))
                firstShard += key.code < (1u << (KeyRows::kKeyBits - 1));
    EXPECT_EQ(db.servers.psql(db.first, "keys", "SELECT coalesce(sum(postings), 0) FROM segments"), std::to_string(firstShard))
        << "the merge kept the removed song's postings";
    EXPECT_EQ(catalog.codeCounts({indexes[6].entries[0].code})[0], counts[indexes[6].entries[0].code] - 1);

}

TEST(PostgresCatalog, AFrontEndsCodeCountsFollowTheSongsOtherWritersAddAndRemove) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    PostgresCatalog writer(db.records, {db.shard1, db.shard2});
    const PostgresCatalog front(db.records, {db.shard1, db.shard2});
    const TrackIndex first = randomIndex(800), second = randomIndex(801);
    std::vector<FPCode> fpCodes;
    for (const IndexEntry& entry : queryOf(first, 1000, 400)) fpCodes.push_back(FPCode(entry.time, static_cast<int>(entry.code)));
    for (const IndexEntry& entry : queryOf(second, 2000, 400)) fpCodes.push_back(FPCode(entry.time, static_cast<int>(entry.code)));
    const QueryAnalysis query(fpCodes);
    std::vector<uint32_t> codes;
    for (const IndexEntry& entry : query.entries()) codes.push_back(entry.code);
    std::vector<std::vector<uint32_t>> seen;
    auto expectCurrent = [&](const char* when) {
        const MatchSource::QueryStart begun = front.start(query, codes);
        EXPECT_EQ(begun.counts, writer.codeCounts(codes)) << when;
        EXPECT_EQ(begun.totals.tracks, writer.totals().tracks) << when;
        seen.push_back(begun.counts);
    };
    expectCurrent("empty");
    const int64_t id = writer.addTrack(song(0), first);
    expectCurrent("one song");
    expectCurrent("nothing changed");
    writer.addTrack(song(1), second);
    expectCurrent("two songs");
    ASSERT_TRUE(writer.removeTrack(id));
    expectCurrent("one removed");
    EXPECT_NE(seen[1], seen[0]);
    EXPECT_NE(seen[3], seen[2]);
    EXPECT_NE(seen[4], seen[3]);
}

TEST(PostgresCatalog, RefusesShardsOfAnotherLayoutOrANewerSchema) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    { PostgresCatalog made(db.records, {db.shard1, db.shard2}); }
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
        {{db.shard2, db.shard1}, "another order"},
        {{db.shard1}, "split over 2 shards"},
        {{}, "split over 2 shards"},
    };
    for (const auto& [shards, message] : wrong) {
        try {
            PostgresCatalog reopened(db.records, shards);
            ADD_FAILURE() << "opened with " << shards.size() << " shards";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
    db.servers.psql(db.second, "keys", "UPDATE key_meta SET value = '99' WHERE key = 'schema'");
    try {
        PostgresCatalog reopened(db.records, {db.shard1, db.shard2});
        ADD_FAILURE() << "opened a newer schema";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("newer kestrel"), std::string::npos) << error.what();
    }
    // A password given in a URL never shows in a message.
    try {
        PostgresCatalog wrongPassword("postgresql://kestrel:hunter2secret@127.0.0.1:" +
                                          std::to_string(db.servers.port(db.second)) + "/keys",
                                      {});
        ADD_FAILURE() << "connected with a wrong password";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).find("hunter2secret"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("kestrel:***@"), std::string::npos) << error.what();
    }
}

TEST(PostgresCatalog, KeepsAnsweringWhenAShardPrimaryDiesAndItsReplicaIsPromoted) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    std::vector<TrackIndex> indexes;
    std::vector<int64_t> ids;
    {
        PostgresCatalog writer(db.records, {db.shard1, db.shard2});
        for (int i = 0; i < 4; ++i) {
            indexes.push_back(randomIndex(200 + static_cast<unsigned>(i)));
            ids.push_back(writer.addTrack(song(i), indexes.back()));
        }
    }
    // The replica is synchronous: every acknowledged song is on it already, unwaited for.
    ASSERT_EQ(db.servers.psql(db.first, "postgres", "SELECT sync_state FROM pg_stat_replication"), "sync");
    PostgresCatalog front(db.records, {db.shard1, db.shard2});
    const std::vector<IndexEntry> query = queryOf(indexes[1], 700, 400);
    const std::vector<float> weights(query.size(), 1.0f);
    ASSERT_EQ(front.candidates(query, weights, 3, 1000).at(0).trackId, ids[1]);

    db.servers.kill(db.first);
    // Before the promotion the replica answers reads already, with every song.
    EXPECT_EQ(front.totals().tracks, 4u);
    EXPECT_EQ(front.candidates(query, weights, 3, 1000).at(0).trackId, ids[1]);
    EXPECT_EQ(front.excerpt(ids[1], 700, 1100)->info.title, "Title 1");

    // A writer waits for a primary: it reaches the replica once that is promoted.
    PostgresCatalog writer(db.records, {db.shard1, db.shard2});
    std::thread promotion([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        db.servers.promote(db.replica);
    });
    indexes.push_back(randomIndex(300));
    const int64_t added = writer.addTrack(song(9), indexes.back());
    promotion.join();
    const std::vector<IndexEntry> later = queryOf(indexes.back(), 100, 400);
    EXPECT_EQ(front.candidates(later, std::vector<float>(later.size(), 1.0f), 3, 1000).at(0).trackId, added);
    EXPECT_EQ(front.totals().tracks, 5u);
}

TEST(PostgresCatalog, IndexesSongsWhoseKeysAWriterLeftUnwritten) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    PostgresTuning batched;
    batched.keyBatch = 100;
    std::vector<TrackIndex> indexes;
    {
        PostgresCatalog writer(db.records, {db.shard1, db.shard2});
        indexes.push_back(randomIndex(400));
        writer.addTrack(song(0), indexes.back());
    }
    // As a writer killed between a song's record and its keys leaves it.
    db.servers.psql(db.first, "keys", "DELETE FROM indexed; DELETE FROM packed_rows; DELETE FROM segments");
    PostgresCatalog front(db.records, {db.shard1, db.shard2});
    const std::vector<CatalogProblem> problems = front.check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].what.find("shard 1 has no keys yet for 1 of the songs"), std::string::npos) << problems[0].what;
    const std::vector<IndexEntry> query = queryOf(indexes[0], 300, 400);
    const std::vector<float> weights(query.size(), 1.0f);
    const auto before = front.candidates(query, weights, 1, 1000);
    PostgresCatalog next(db.records, {db.shard1, db.shard2}, batched);
    EXPECT_EQ(next.indexPending(), 1u);
    EXPECT_TRUE(front.check().empty());
    // A damaged part is found and named by its song.
    db.servers.psql(db.first, "records", "UPDATE parts SET data = '\\x0001' WHERE part = 2");
    const std::vector<CatalogProblem> damaged = front.check();
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].trackId, 1);
    const auto found = front.candidates(query, weights, 1, 1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, 300);
    EXPECT_GT(found[0].votes, before.empty() ? 0 : before[0].votes);
}

// The candidates as text, so that two sets compare whole and print plainly.
std::string candidatesText(const std::vector<Candidate>& candidates) {
    std::string text;
    for (const Candidate& c : candidates)
        text += std::to_string(c.trackId) + "@" + std::to_string(c.offset) + ":" + std::to_string(c.votes) + "/" +
                std::to_string(c.weight) + " ";
    return text;
}

TEST(PostgresCatalog, CompactingMergesEachShardsSegmentsIntoOneWhileQueriesSeeTheOldOrTheNew) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    PostgresTuning kept;
    kept.maxSegments = 32;
    kept.mergePostings = 3000;  // many key ranges a merge
    PostgresCatalog writer(db.records, {db.shard1, db.shard2}, kept);
    // Each song a third of the one before: none merges, a segment each.
    std::vector<TrackIndex> indexes;
    std::vector<int64_t> ids;
    for (uint32_t units : {12000u, 3600u, 1100u, 360u, 120u}) {
        indexes.push_back(randomIndex(700 + units, units));
        ids.push_back(writer.addTrack(song(static_cast<int>(units)), indexes.back()));
    }
    ASSERT_EQ(db.servers.psql(db.first, "keys", "SELECT count(*) FROM segments"), "5");
    ASSERT_TRUE(writer.removeTrack(ids[1]));
    PostgresCatalog front(db.records, {db.shard1, db.shard2});
    const std::vector<std::vector<IndexEntry>> queries = {queryOf(indexes[0], 2000, 400), queryOf(indexes[2], 500, 400),
                                                          queryOf(indexes[3], 50, 250), queryOf(indexes[1], 1000, 400)};
    std::vector<uint32_t> codes;
    for (const auto& query : queries)
        for (const IndexEntry& entry : query) codes.push_back(entry.code);
    auto answers = [&] {
        std::vector<std::string> texts;
        for (const auto& query : queries) texts.push_back(candidatesText(front.candidates(query, std::vector<float>(query.size(), 1.0f), 5, 1000)));
        return texts;
    };
    const std::vector<std::string> expected = answers();
    const std::vector<uint32_t> counts = front.codeCounts(codes);
    EXPECT_EQ(expected[3].find(std::to_string(ids[1]) + "@"), std::string::npos) << "a removed song was proposed";

    // Queries asked after every key range, before the shard's transaction commits.
    std::mutex lock;
    std::vector<int64_t> lastDone(2, 0);
    size_t asked = 0;
    const std::vector<KeyCompaction> done = writer.compactKeys([&](size_t shard, int64_t part, int64_t total) {
        EXPECT_LE(part, total);
        EXPECT_EQ(answers(), expected) << "a query during the compaction of shard " << shard + 1;
        std::lock_guard guard(lock);
        lastDone.at(shard) = part == total ? 1 : 0;
        ++asked;
    });
    EXPECT_GE(asked, 4u);
    EXPECT_EQ(lastDone, std::vector<int64_t>(2, 1));
    EXPECT_EQ(answers(), expected);
    EXPECT_EQ(front.codeCounts(codes), counts);
    EXPECT_TRUE(front.check().empty());
    ASSERT_EQ(done.size(), 2u);
    size_t firstShard = 0, removed = 0;
    for (size_t s = 0; s < indexes.size(); ++s)
        for (const IndexEntry& key : PairKeys::of(indexes[s].entries)) {
            const bool first = key.code < (1u << (KeyRows::kKeyBits - 1));
            firstShard += first && s != 1;
            removed += s == 1;
        }
    EXPECT_EQ(done[0].segments, 5u);
    EXPECT_EQ(done[1].segments, 5u);
    EXPECT_EQ(done[0].kept, static_cast<int64_t>(firstShard));
    EXPECT_EQ(done[0].postings + done[1].postings - done[0].kept - done[1].kept, static_cast<int64_t>(removed))
        << "the removed song's postings were not all dropped";
    for (int server : {db.first, db.second})
        EXPECT_EQ(db.servers.psql(server, "keys", "SELECT count(*) FROM segments"), "1");

    // The catalog goes on taking songs; a shard of one segment is left as it is.
    indexes.push_back(randomIndex(799, 600));
    ids.push_back(writer.addTrack(song(1), indexes.back()));
    const std::vector<IndexEntry> late = queryOf(indexes.back(), 100, 300);
    const std::vector<Candidate> found = front.candidates(late, std::vector<float>(late.size(), 1.0f), 1, 1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].trackId, ids.back());
    EXPECT_EQ(writer.compactKeys()[0].segments, 2u);
    const std::vector<KeyCompaction> again = writer.compactKeys();
    EXPECT_EQ(again[0].segments, 1u);
    EXPECT_EQ(again[0].kept, again[0].postings);
    EXPECT_EQ(candidatesText(front.candidates(late, std::vector<float>(late.size(), 1.0f), 1, 1000)), candidatesText(found));
}

TEST(PostgresCatalog, ABulkLoadWritesTheKeysAnIngestWouldAndNeitherKeepsAKeyTooCommonToCount) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    std::vector<TrackIndex> indexes;
    std::vector<int64_t> ids;
    PostgresCatalog bulk(db.records, {db.shard1, db.shard2});
    for (int i = 0; i < 6; ++i) {
        indexes.push_back(randomIndex(600 + static_cast<unsigned>(i)));
        if (i == 2) {
            // A steady beat: one onset's pattern 300 times, a key with more postings than a
            // query of this catalog would count (PairKeys::commonLimit).
            for (uint32_t k = 0; k < 300; ++k)
                for (unsigned second : {5u, 10u})
                    indexes.back().entries.push_back(
                        {static_cast<uint32_t>(Fingerprint::hashGaps(5, second, 7)) & KeyRows::kCodeMask, 3 + 17 * k});
            std::sort(indexes.back().entries.begin(), indexes.back().entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
                return x.time != y.time ? x.time < y.time : x.code < y.code;
            });
            indexes.back().entries.erase(std::unique(indexes.back().entries.begin(), indexes.back().entries.end()),
                                         indexes.back().entries.end());
        }
        ids.push_back(bulk.addRecord(song(i), indexes.back()));
    }
    size_t allKeys = 0;
    for (const TrackIndex& index : indexes) allKeys += PairKeys::of(index.entries).size();
    ASSERT_EQ(bulk.check().size(), 2u);  // both shards lack every song's keys
    std::map<uint32_t, uint32_t> counted;
    for (const TrackIndex& index : indexes)
        for (const IndexEntry& entry : index.entries) ++counted[entry.code];
    size_t asked = 0;
    bulk.writeKeys(ids, {counted.begin(), counted.end()}, 3, [&](uint32_t first, uint32_t last, std::vector<KeyPosting>& out) {
        ++asked;
        for (size_t s = 0; s < indexes.size(); ++s)
            for (const IndexEntry& key : PairKeys::of(indexes[s].entries))
                if (key.code >= first && key.code <= last) out.push_back({key.code, ids[s], key.time});
    });
    EXPECT_EQ(asked, 2u);  // a power of two, at most as many ranges as asked
    EXPECT_TRUE(bulk.check().empty());
    auto storedKeys = [&](test::PostgresServers& servers, std::vector<std::pair<int, std::string>> shards) {
        long long stored = 0;
        for (const auto& [server, database] : shards)
            stored += std::stoll(servers.psql(server, database, "SELECT coalesce(sum(postings), 0) FROM segments"));
        return stored;
    };
    EXPECT_EQ(storedKeys(db.servers, {{db.first, "keys"}, {db.second, "keys"}}), static_cast<long long>(allKeys - 300));
    // The same answers as songs ingested one by one into another catalog.
    test::PostgresServers other;
    const int server = other.addPrimary();
    other.createDatabase(server, "records");
    other.createDatabase(server, "keys");
    PostgresCatalog ingested(other.url(server, "records"), {other.url(server, "keys"), other.url(server, "records")});
    for (int i = 0; i < 6; ++i) ingested.addTrack(song(i), indexes[static_cast<size_t>(i)]);
    const std::vector<IndexEntry> query = queryOf(indexes[4], 1500, 400);
    std::vector<uint32_t> codes;
    for (const IndexEntry& entry : query) codes.push_back(entry.code);
    EXPECT_EQ(bulk.codeCounts(codes), ingested.codeCounts(codes));
    const std::vector<float> weights(query.size(), 1.0f);
    const std::vector<Candidate> found = bulk.candidates(query, weights, 5, 1000);
    const std::vector<Candidate> expected = ingested.candidates(query, weights, 5, 1000);
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].trackId, expected[i].trackId);
        EXPECT_EQ(found[i].offset, expected[i].offset);
        EXPECT_EQ(found[i].votes, expected[i].votes);
    }
    EXPECT_EQ(found.at(0).trackId, ids[4]);
    EXPECT_EQ(storedKeys(other, {{server, "keys"}, {server, "records"}}), static_cast<long long>(allKeys - 300));
}

TEST(PostgresCatalog, UpgradesAnOlderKeyIndexByWritingItsKeysAnewFromTheRecords) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    const TrackIndex index = randomIndex(500);
    int64_t id = 0;
    {
        PostgresCatalog writer(db.records, {db.shard1, db.shard2});
        id = writer.addTrack(song(0), index);
    }
    // As the plain-code version left its shards: schema 1, rows of other keys.
    for (int server : {db.first, db.second})
        db.servers.psql(server, "keys",
                        "CREATE TABLE key_rows (bucket integer NOT NULL, segment bigint NOT NULL, data bytea NOT NULL);"
                        " INSERT INTO key_rows SELECT bucket, segment, '\\x05' FROM packed_rows; DROP TABLE packed_rows;"
                        " UPDATE key_meta SET value = '1' WHERE key = 'schema'");
    PostgresCatalog reopened(db.records, {db.shard1, db.shard2});
    for (int server : {db.first, db.second})
        EXPECT_EQ(db.servers.psql(server, "keys", "SELECT value FROM key_meta WHERE key = 'schema'"), "5");
    const std::vector<IndexEntry> query = queryOf(index, 300, 400);
    const auto found = reopened.candidates(query, std::vector<float>(query.size(), 1.0f), 1, 1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].trackId, id);
    EXPECT_EQ(found[0].offset, 300);
    EXPECT_TRUE(reopened.check().empty());
}

TEST(PostgresCatalog, KeepsKeyRowsWholeInTheirPageOnNewAndOlderShardsAndAReadOnlyFrontEndStillAnswers) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    auto options = [&](int server) {
        return db.servers.psql(server, "keys", "SELECT reloptions::text FROM pg_class WHERE relname = 'packed_rows'");
    };
    { PostgresCatalog writer(db.records, {db.shard1, db.shard2}); }
    for (int server : {db.first, db.second}) EXPECT_EQ(options(server), "{toast_tuple_target=8160}");
    // An older kestrel's shards moved rows of more than 2 KB out of line.
    for (int server : {db.first, db.second}) db.servers.psql(server, "keys", "ALTER TABLE packed_rows RESET (toast_tuple_target)");
    const TrackIndex index = randomIndex(77);
    int64_t id = 0;
    { id = PostgresCatalog(db.records, {db.shard1, db.shard2}).addTrack(song(0), index); }
    for (int server : {db.first, db.second}) EXPECT_EQ(options(server), "{toast_tuple_target=8160}");
    // A front end whose role may only read leaves them so and still answers.
    for (int server : {db.first, db.second}) db.servers.psql(server, "keys", "ALTER TABLE packed_rows RESET (toast_tuple_target)");
    for (auto [server, database] : {std::pair{db.first, "records"}, {db.first, "keys"}, {db.second, "keys"}}) {
        PgConnection owner(db.servers.url(server, database));
        owner.run("DO $$BEGIN CREATE ROLE reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END$$");
        owner.run("ALTER ROLE reader PASSWORD '" + db.servers.password() + "'");
        owner.run("GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader");
    }
    std::ofstream(db.servers.passwordFile(), std::ios::app) << "127.0.0.1:*:*:reader:" << db.servers.password() << "\n";
    auto asReader = [](std::string url) { return url.replace(url.find("kestrel@"), 8, "reader@"); };
    test::LogLines log;
    PostgresCatalog reader(asReader(db.servers.url(db.first, "records")),
                           {asReader(db.servers.url(db.first, "keys")), asReader(db.shard2)});
    for (int server : {db.first, db.second}) EXPECT_EQ(options(server), "");
    const std::vector<IndexEntry> query = queryOf(index, 200, 400);
    const auto found = reader.candidates(query, std::vector<float>(query.size(), 1.0f), 1, 1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].trackId, id);
    const auto lines = log.all();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("may not alter") != std::string::npos; }));
}

// A shard as an older kestrel left it, its rows of keys of another kind: the third
// schema's varint rows in `key_rows`, or the fourth's packed rows of pairs of any two
// codes at one time.
void writeOlderKeyRows(const std::string& shardUrl, int schema) {
    PgConnection shard(shardUrl);
    if (schema == 3) {
        shard.run("CREATE TABLE key_rows (bucket integer NOT NULL, segment bigint NOT NULL, data bytea NOT NULL,"
                  " PRIMARY KEY (bucket, segment))");
        shard.run("INSERT INTO key_rows SELECT bucket, segment, '\\x0105' FROM packed_rows");
        shard.run("DROP TABLE packed_rows");
    } else {
        shard.run("UPDATE packed_rows SET data = '\\x0105'");
    }
    shard.run("UPDATE key_meta SET value = $1 WHERE key = 'schema'", {std::to_string(schema)});
}

TEST(PostgresCatalog, WritesAKeyIndexOfAnOlderKindAnewFromTheRecordsAndRefusesToOnAStandby) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    std::vector<TrackIndex> indexes;
    {
        PostgresTuning merged;
        merged.maxSegments = 2;  // segments of several songs and of one
        PostgresCatalog writer(db.records, {db.shard1, db.shard2}, merged);
        for (int i = 0; i < 7; ++i) {
            indexes.push_back(randomIndex(900 + static_cast<unsigned>(i)));
            writer.addTrack(song(i), indexes.back());
        }
    }
    auto candidatesOf = [&](PostgresCatalog& catalog) {
        std::vector<std::tuple<int64_t, int, int, double>> found;
        for (size_t i = 0; i < indexes.size(); ++i) {
            const std::vector<IndexEntry> query = queryOf(indexes[i], 400 + 300 * static_cast<uint32_t>(i), 400);
            for (const Candidate& c : catalog.candidates(query, std::vector<float>(query.size(), 1.0f), 3, 1000))
                found.emplace_back(c.trackId, c.offset, c.votes, c.weight);
        }
        return found;
    };
    std::vector<std::tuple<int64_t, int, int, double>> expected;
    {
        PostgresCatalog front(db.records, {db.shard1, db.shard2});
        expected = candidatesOf(front);
    }
    ASSERT_GE(expected.size(), indexes.size());
    writeOlderKeyRows(db.shard1, 3);
    writeOlderKeyRows(db.shard2, 4);
    // A standby cannot be rewritten: refused, with the command that upgrades its primary.
    db.servers.waitForReplay(db.replica, db.first);
    try {
        PostgresCatalog standby(db.records, {db.servers.url(db.replica, "keys"), db.shard2});
        ADD_FAILURE() << "read keys of an older kind on a standby";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("standby: run kestrel ingest or kestrel catalog migrate against its primary"),
                  std::string::npos)
            << error.what();
    }
    std::vector<std::string> lines;
    {
        test::LogLines log;
        PostgresCatalog reopened(db.records, {db.shard1, db.shard2});
        EXPECT_EQ(candidatesOf(reopened), expected);
        EXPECT_TRUE(reopened.check().empty());
        // It goes on taking songs and merging segments.
        indexes.push_back(randomIndex(999));
        const int64_t added = reopened.addTrack(song(99), indexes.back());
        const std::vector<IndexEntry> query = queryOf(indexes.back(), 1000, 400);
        const auto found = reopened.candidates(query, std::vector<float>(query.size(), 1.0f), 1, 1000);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].trackId, added);
        lines = log.all();
    }
    for (int server : {db.first, db.second}) {
        EXPECT_EQ(db.servers.psql(server, "keys", "SELECT value FROM key_meta WHERE key = 'schema'"), "5");
        EXPECT_EQ(db.servers.psql(server, "keys", "SELECT to_regclass('key_rows') IS NULL"), "t");
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("writing its keys anew from the records") != std::string::npos;
    }));
}

// The first record schema: a song's entries and onsets zlib-packed in chunks of 1024 units.
void writeFirstSchemaChunks(PgConnection& db, int64_t id, const TrackIndex& index) {
    std::map<uint32_t, TrackIndex> chunks;
    for (const IndexEntry& entry : index.entries) chunks[entry.time / 1024].entries.push_back(entry);
    for (const OnsetMark& onset : index.onsets) chunks[onset.time / 1024].onsets.push_back(onset);
    for (const auto& [number, chunk] : chunks) {
        const std::string entries = encodeEntries(chunk.entries), onsets = encodeOnsets(chunk.onsets);
        db.run("INSERT INTO chunks VALUES ($1, $2, $3, $4, $5, $6)",
               {id, static_cast<int64_t>(number), static_cast<int64_t>(entries.size()), PgParam::bytes(deflateBytes(entries)),
                static_cast<int64_t>(onsets.size()), PgParam::bytes(deflateBytes(onsets))});
    }
}

TEST(PostgresCatalog, UpgradesOlderRecordsByRewritingEverySongsChunksInParts) {
    SKIP_WITHOUT_POSTGRES();
    Servers db;
    std::vector<TrackIndex> indexes;
    std::vector<int64_t> ids;
    PostgresTuning empty;
    empty.partUnits = 0;
    EXPECT_THROW(PostgresCatalog(db.records, {db.shard1, db.shard2}, empty), std::runtime_error);  // and makes nothing
    {
        PostgresCatalog writer(db.records, {db.shard1, db.shard2});
        for (int i = 0; i < 3; ++i) {
            indexes.push_back(randomIndex(700 + static_cast<unsigned>(i)));
            ids.push_back(writer.addTrack(song(i), indexes.back()));
        }
    }
    // As the first record schema left them, the third song's second chunk damaged.
    {
        PgConnection records(db.records);
        records.run("CREATE TABLE chunks (track_id bigint NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,"
                    " chunk integer NOT NULL, entries_size integer NOT NULL, entries bytea NOT NULL,"
                    " onsets_size integer NOT NULL, onsets bytea NOT NULL, PRIMARY KEY (track_id, chunk))");
        for (size_t i = 0; i < ids.size(); ++i) writeFirstSchemaChunks(records, ids[i], indexes[i]);
        records.run("UPDATE chunks SET entries = '\\x0001' WHERE track_id = $1 AND chunk = 1", {ids[2]});
        records.run("DROP TABLE parts");
        records.run("DELETE FROM kestrel_meta WHERE key = 'part_units'");
        records.run("UPDATE kestrel_meta SET value = '1' WHERE key = 'schema'");
    }
    // A standby cannot be upgraded: it is refused with the command that upgrades its primary.
    db.servers.waitForReplay(db.replica, db.first);
    try {
        PostgresCatalog standby(db.servers.url(db.replica, "records"), {db.shard1, db.shard2});
        ADD_FAILURE() << "read records of the first schema as parts";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("standby: run kestrel ingest or kestrel catalog migrate against its primary"),
                  std::string::npos)
            << error.what();
    }
    PostgresTuning narrow;
    narrow.partUnits = 50;
    PostgresCatalog reopened(db.records, {db.shard1, db.shard2}, narrow);
    EXPECT_EQ(db.servers.psql(db.first, "records", "SELECT value FROM kestrel_meta WHERE key = 'schema'"), "2");
    EXPECT_EQ(db.servers.psql(db.first, "records", "SELECT value FROM kestrel_meta WHERE key = 'part_units'"), "50");
    EXPECT_EQ(db.servers.psql(db.first, "records", "SELECT to_regclass('chunks') IS NULL"), "t");
    // The readable songs come back as stored, whole and in part; the damaged one is named.
    std::vector<TrackIndex> read;
    reopened.forEachTrackAfter(0, [&](const TrackInfo&, TrackIndex&& index) { read.push_back(std::move(index)); });
    ASSERT_EQ(read.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read[i].entries, indexes[i].entries);
        EXPECT_EQ(read[i].onsets, indexes[i].onsets);
        const auto excerpt = reopened.excerpt(ids[i], 1000, 1500);
        ASSERT_TRUE(excerpt);
        std::vector<IndexEntry> entries;
        for (const IndexEntry& entry : indexes[i].entries)
            if (entry.time >= 1000 && entry.time < 1500) entries.push_back(entry);
        EXPECT_EQ(excerpt->entries, entries);
    }
    EXPECT_TRUE(read[2].entries.empty());
    const std::vector<CatalogProblem> problems = reopened.check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].trackId, ids[2]);
    // A catalog keeps the width it was made with, whatever a later opener is tuned to.
    PostgresCatalog wider(db.records, {db.shard1, db.shard2});
    const auto excerpt = wider.excerpt(ids[0], 0, 60);
    ASSERT_TRUE(excerpt);
    EXPECT_EQ(excerpt->entries.size(),
              static_cast<size_t>(std::count_if(indexes[0].entries.begin(), indexes[0].entries.end(),
                                                [](const IndexEntry& e) { return e.time < 60; })));
}

TEST(PgConnection, APreparedStatementTakesNewValuesEachTimeAndARefusedOneLeavesTheConnectionUsable) {
    SKIP_WITHOUT_POSTGRES();
    test::XdgSandbox sandbox;
    test::PostgresServers servers;
    const int server = servers.addPrimary();
    servers.createDatabase(server, "db");
    PgConnection db(servers.url(server, "db"));
    db.run("CREATE TABLE t (k integer PRIMARY KEY, v text)");
    db.run("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
    for (int round = 0; round < 8; ++round)  // past the rounds after which a server plans once for all values
        for (int64_t k : {1, 2, 3}) {
            const PgResult row = db.runPrepared("SELECT v FROM t WHERE k = $1", {k});
            ASSERT_EQ(row.rows(), k < 3 ? 1 : 0);
            if (k < 3) {
                EXPECT_EQ(row.text(0, 0), k == 1 ? "one" : "two");
            }
        }
    EXPECT_THROW(db.runPrepared("SELECT v FROM missing WHERE k = $1", {int64_t{1}}), PgError);
    EXPECT_THROW(db.runPrepared("SELECT v FROM missing WHERE k = $1", {int64_t{1}}), PgError);
    // A table made later is found: what failed was not kept.
    db.run("CREATE TABLE missing (k integer, v text)");
    db.run("INSERT INTO missing VALUES (1, 'late')");
    EXPECT_EQ(db.runPrepared("SELECT v FROM missing WHERE k = $1", {int64_t{1}}).text(0, 0), "late");
    EXPECT_EQ(db.runPrepared("SELECT v FROM t WHERE k = $1", {int64_t{2}}).text(0, 0), "two");
}

}  // namespace
}  // namespace kestrel
