#include "service/Matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "app/AudioFileDecoder.h"
#include "service/CodeStringDecoder.h"
#include "service/MemoryIndex.h"
#include "service/OffsetSearch.h"
#include "service/QueryAnalysis.h"
#include "service/SongIngester.h"
#include "tests/Fixtures.h"
#include "tests/SongSynth.h"

namespace kestrel {
namespace {

constexpr int kRate = 22050;
// The synthetic songs are all steady beat and little else, which the matcher rightly
// discounts: a few seconds more than a short phone query make them sure.
constexpr double kQuerySeconds = 15.0;

// Songs made once for the whole suite: four in the catalog, one never ingested.
class MatcherTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir;
        for (unsigned i = 0; i < 5; ++i) {
            songs.push_back(test::synthSong(40.0, 100 + i, kRate));
            test::writeWav(songPath(i), songs.back(), kRate);
        }
        auto catalog = openCatalog(catalogPath());
        SongIngester ingester(*catalog);
        for (unsigned i = 0; i < 4; ++i) {
            const auto prepared = ingester.prepare(songPath(i));
            ASSERT_EQ(prepared.outcome, SongIngester::Prepared::Outcome::Ready) << prepared.error;
            ids.push_back(ingester.store(prepared));
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        songs.clear();
        ids.clear();
    }
    static std::filesystem::path songPath(unsigned i) { return *dir / ("song" + std::to_string(i) + ".wav"); }
    static std::filesystem::path catalogPath() { return *dir / "catalog.sqlite"; }

    // The query a client makes of kQuerySeconds of song `i` from `start`, with white noise at
    // `snr` dB (none when 0): a file, its code string, the codes read back from it.
    static std::vector<FPCode> query(unsigned i, double start, double snr = 0, unsigned seed = 1) {
        const auto& song = songs[i];
        std::vector<float> excerpt(song.begin() + static_cast<long>(start * kRate),
                                   song.begin() + static_cast<long>((start + kQuerySeconds) * kRate));
        if (snr > 0) {
            double power = 0;
            for (float v : excerpt) power += double(v) * v;
            std::mt19937 random(seed);
            std::normal_distribution<double> noise(0.0, std::sqrt(power / excerpt.size() / std::pow(10.0, snr / 10)));
            for (float& v : excerpt) v = static_cast<float>(v + noise(random));
        }
        static std::atomic<int> counter{0};
        const auto file = *dir / ("query" + std::to_string(counter++) + ".wav");
        test::writeWav(file, excerpt, kRate);
        const std::string code = codegenForFile(file.string());
        std::filesystem::remove(file);
        return CodeStringDecoder::decode(code);
    }

    static test::TempDir* dir;
    static std::vector<std::vector<float>> songs;
    static std::vector<int64_t> ids;
};
test::TempDir* MatcherTest::dir = nullptr;
std::vector<std::vector<float>> MatcherTest::songs;
std::vector<int64_t> MatcherTest::ids;

TEST_F(MatcherTest, NamesExcerptsOfCataloguedSongsWithTheirOffset) {
    auto catalog = openCatalog(catalogPath());
    const Matcher matcher(*catalog);
    EXPECT_EQ(matcher.trackCount(), 4u);
    struct Case {
        unsigned song;
        double start;
        double snr;
    };
    for (const Case& c : {Case{0, 12.3, 0}, Case{1, 0.0, 0}, Case{2, 24.9, 0}, Case{3, 6.05, 20}, Case{1, 17.6, 15}}) {
        SCOPED_TRACE(testing::Message() << "song " << c.song << " at " << c.start << " s, snr " << c.snr);
        const auto matches = matcher.identify(query(c.song, c.start, c.snr));
        ASSERT_FALSE(matches.empty());
        EXPECT_EQ(matches[0].id, ids[c.song]);
        EXPECT_EQ(matches[0].title, "song" + std::to_string(c.song));
        EXPECT_NEAR(matches[0].offsetSeconds, c.start, 0.3);
        EXPECT_LE(matches.size(), 3u);
    }
}

// A melody of plucked notes of uneven lengths, made by sox note by note and joined; unlike
// a steady loop, every stretch of it sounds different from the next.
void makeSoxMelody(const std::filesystem::path& path, const std::filesystem::path& scratch, int notes) {
    static const char* const kPitches[] = {"C3", "G3", "E4", "A4", "D5", "C4", "F4", "B3"};
    static const char* const kLengths[] = {"0.21", "0.43", "0.32", "0.64", "0.27", "0.38"};
    std::string join = "sox";
    std::mt19937 random(9);
    for (int i = 0; i < notes; ++i) {
        const auto note = scratch / ("note" + std::to_string(i) + ".wav");
        const std::string command = "sox -q -n -r 44100 -c 1 " + test::quoted(note.string()) + " synth " +
                                    kLengths[random() % 6] + " pluck " + kPitches[random() % 8] + " norm -6";
        if (test::runCommand(command) != 0) throw std::runtime_error("sox could not make a note");
        join += " " + test::quoted(note.string());
    }
    if (test::runCommand(join + " " + test::quoted(path.string())) != 0) throw std::runtime_error("sox could not join");
}

TEST_F(MatcherTest, NamesAnExcerptOfASoxMadeSongCutBySox) {
    test::TempDir own;
    std::filesystem::copy_file(catalogPath(), own / "catalog.sqlite");
    auto catalog = openCatalog(own / "catalog.sqlite");
    const auto song = own / "sox-song.flac";
    makeSoxMelody(song, own.path(), 90);
    SongIngester ingester(*catalog);
    const auto prepared = ingester.prepare(song);
    ASSERT_EQ(prepared.outcome, SongIngester::Prepared::Outcome::Ready) << prepared.error;
    const int64_t id = ingester.store(prepared);

    // Ten seconds from the middle, re-encoded, as a client's file would be.
    const auto excerpt = own / "excerpt.mp3";
    ASSERT_EQ(test::runCommand("sox " + test::quoted(song.string()) + " -C 128 " + test::quoted(excerpt.string()) +
                               " trim 12.3 10 2>/dev/null"),
              0);
    const Matcher matcher(*catalog);
    const auto matches = matcher.identify(CodeStringDecoder::decode(codegenForFile(excerpt.string())));
    ASSERT_FALSE(matches.empty());
    EXPECT_EQ(matches[0].id, id);
    EXPECT_EQ(matches[0].title, "sox-song");
    EXPECT_NEAR(matches[0].offsetSeconds, 12.3, 0.3);
}

TEST_F(MatcherTest, ASongNotInTheCatalogGivesNoMatch) {
    auto catalog = openCatalog(catalogPath());
    const Matcher matcher(*catalog);
    for (double start : {0.0, 9.4, 21.7, 25.0}) {
        SCOPED_TRACE(start);
        EXPECT_TRUE(matcher.identify(query(4, start)).empty());
    }
    EXPECT_TRUE(matcher.identify({}).empty());
    // Codes that no generator makes, in no order it would write them.
    std::vector<FPCode> junk;
    for (unsigned i = 0; i < 3000; ++i) junk.push_back(FPCode(i % 400, static_cast<int>((i * 2654435761u) & 0xFFFFF)));
    EXPECT_TRUE(matcher.identify(junk).empty());
}

TEST_F(MatcherTest, ARemovedSongIsForgottenAndANewOneLearnt) {
    test::TempDir own;
    std::filesystem::copy_file(catalogPath(), own / "catalog.sqlite");
    auto catalog = openCatalog(own / "catalog.sqlite");
    const Matcher matcher(*catalog);
    ASSERT_FALSE(matcher.identify(query(2, 5.0)).empty());

    auto other = openCatalog(own / "catalog.sqlite");  // as another process would
    ASSERT_TRUE(other->removeTrack(ids[2]));
    SongIngester ingester(*other);
    const int64_t added = ingester.store(ingester.prepare(songPath(4)));
    matcher.refresh();
    EXPECT_EQ(matcher.trackCount(), 4u);
    const auto gone = matcher.identify(query(2, 5.0));
    EXPECT_TRUE(gone.empty() || gone[0].id != ids[2]);
    const auto learnt = matcher.identify(query(4, 14.0));
    ASSERT_FALSE(learnt.empty());
    EXPECT_EQ(learnt[0].id, added);
}

TEST_F(MatcherTest, SongsAddedOneByOneAllStayKnown) {
    test::TempDir own;
    auto catalog = openCatalog(own / "catalog.sqlite");
    const Matcher matcher(*catalog);
    SongIngester ingester(*catalog);
    std::vector<int64_t> added;
    // Each addition is seen on its own, so the index grows by many small parts that the
    // matcher has to merge as it goes.
    for (unsigned i = 0; i < 5; ++i) {
        added.push_back(ingester.store(ingester.prepare(songPath(i))));
        matcher.refresh();
        EXPECT_EQ(matcher.trackCount(), i + 1);
    }
    for (int64_t id : {added[0], added[3]}) ASSERT_TRUE(catalog->removeTrack(id));
    matcher.refresh();
    for (unsigned i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto matches = matcher.identify(query(i, 4.0 + 5.0 * i));
        if (i == 0 || i == 3) {
            EXPECT_TRUE(matches.empty() || (matches[0].id != added[0] && matches[0].id != added[3]));
        } else {
            ASSERT_FALSE(matches.empty());
            EXPECT_EQ(matches[0].id, added[i]);
        }
    }
}

TEST_F(MatcherTest, MatchesWhileAnIngestWrites) {
    test::TempDir own;
    std::filesystem::copy_file(catalogPath(), own / "catalog.sqlite");
    auto catalog = openCatalog(own / "catalog.sqlite");
    const Matcher matcher(*catalog);
    const auto codes = query(0, 8.0);

    std::atomic<bool> writing{true};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (writing || answered < 8) {
                const auto matches = matcher.identify(codes);
                if (matches.empty() || matches[0].id != ids[0]) ++wrong;
                ++answered;
            }
        });
    }
    std::vector<int64_t> added;
    {
        auto writer = openCatalog(own / "catalog.sqlite");
        SongIngester ingester(*writer, std::string("Writer"), std::nullopt);
        for (unsigned seed = 200; seed < 204; ++seed) {
            const auto file = own / ("new" + std::to_string(seed) + ".wav");
            test::writeWav(file, test::synthSong(20.0, seed, kRate), kRate);
            added.push_back(ingester.store(ingester.prepare(file)));
        }
    }
    writing = false;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, 8);
    matcher.refresh();
    EXPECT_EQ(matcher.trackCount(), 8u);
}

TEST_F(MatcherTest, IngestSkipsDuplicatesAndFilesThatAreNotAudio) {
    test::TempDir own;
    auto catalog = openCatalog(own / "catalog.sqlite");
    SongIngester ingester(*catalog, std::string("A'); DROP TABLE tracks;--"), std::string("T \"1\""));
    const auto first = ingester.prepare(songPath(0));
    ASSERT_EQ(first.outcome, SongIngester::Prepared::Outcome::Ready);
    const int64_t id = ingester.store(first);
    EXPECT_EQ(catalog->track(id)->artist, "A'); DROP TABLE tracks;--");
    EXPECT_EQ(catalog->track(id)->title, "T \"1\"");
    EXPECT_NEAR(catalog->track(id)->durationSeconds, 40.0, 0.01);

    const auto again = ingester.prepare(songPath(0));
    EXPECT_EQ(again.outcome, SongIngester::Prepared::Outcome::Duplicate);
    EXPECT_EQ(again.existingId, id);
    // Prepared twice before either is stored: the second store is refused.
    EXPECT_THROW(ingester.store(first), DuplicateTrack);

    std::ofstream(own / "noise.mp3") << std::string(5000, '\x55');
    std::ofstream(own / "notes.txt") << "not a song\n";
    {
        std::ifstream whole(songPath(1), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(whole)), {});
        std::ofstream(own / "cut.wav", std::ios::binary) << bytes.substr(0, 30);
    }
    for (const char* name : {"noise.mp3", "notes.txt", "cut.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        const auto bad = ingester.prepare(own / name);
        EXPECT_EQ(bad.outcome, SongIngester::Prepared::Outcome::Failed);
        EXPECT_FALSE(bad.error.empty());
    }
    EXPECT_EQ(catalog->listTracks().size(), 1u);
}

// A catalog keeps a song's entries in time order.
void inTimeOrder(TrackIndex& index) {
    std::sort(index.entries.begin(), index.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
}

// Songs that agree with one query on equally rare codes at one offset; how the agreement
// is laid out, and how large the catalog is, decide how significant it is.
TrackIndex agreeingIndex(std::vector<FPCode>& query, int firstCode, bool fewOnsets, uint32_t songStart) {
    TrackIndex index;
    for (int k = 0; k < 20; ++k) {
        const uint32_t queryTime = fewOnsets ? 40u * static_cast<uint32_t>(k / 5) : 20u * static_cast<uint32_t>(k);
        const unsigned int gap = static_cast<unsigned int>(11 + firstCode + k);
        const int code = Fingerprint::hashGaps(gap, 3 * gap + 7, 5);
        index.entries.push_back({static_cast<uint32_t>(code), songStart + queryTime});
        query.push_back(FPCode(queryTime, code));
    }
    inTimeOrder(index);
    return index;
}

// A query laid out as the generator writes it: six codes for each band's first onset of
// a triple (one that matters, five of fillers no song has), each band closed by a group
// whose last five codes are that band's placeholder.
class GeneratorLayout {
public:
    void onset(uint32_t time, int code) {
        codes.push_back(FPCode(time, code));
        for (int k = 0; k < 5; ++k) codes.push_back(FPCode(time, filler()));
    }
    void closeBand(unsigned int band, uint32_t time) {
        codes.push_back(FPCode(time, filler()));
        for (int k = 0; k < 5; ++k) codes.push_back(FPCode(time, QueryAnalysis::placeholderCode(band)));
    }
    std::vector<FPCode> codes;

private:
    int filler() {
        ++fillers;
        return Fingerprint::hashGaps(static_cast<unsigned>(300 + fillers % 150), 5u + static_cast<unsigned>(fillers / 150), 7);
    }
    int fillers = 0;
};

TrackInfo songInfo(const std::string& title, double seconds) {
    TrackInfo info;
    info.artist = "test";
    info.title = title;
    info.durationSeconds = seconds;
    info.digest = title;
    return info;
}

TEST(MatcherSignificanceTest, CodesOfFewOnsetsCountLessThanCodesOfMany) {
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    std::vector<FPCode> query;
    const int64_t spread = catalog->addTrack(songInfo("spread", 60), agreeingIndex(query, 0, false, 1000));
    const int64_t bunched = catalog->addTrack(songInfo("bunched", 60), agreeingIndex(query, 60, true, 2000));
    const Matcher matcher(*catalog);
    const auto reports = matcher.explain(query);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].id, spread);
    EXPECT_EQ(reports[1].id, bunched);
    EXPECT_EQ(reports[0].evidence.agreeing, 20);
    EXPECT_EQ(reports[1].evidence.agreeing, 4);
    EXPECT_GT(reports[0].significance, reports[1].significance + 5);
}

TEST(MatcherSignificanceTest, TheSpreadConditionAsksOfOneSongAndOffsetWhateverTheCatalogSize) {
    // A larger catalog makes any agreement less significant (more songs and offsets to
    // meet by chance), but not the test of whether the agreement holds all through the
    // query once the song and offset are found.
    std::vector<FPCode> query;
    const TrackIndex song = agreeingIndex(query, 0, false, 1000);
    std::vector<double> significance, spread;
    for (int fillers : {0, 100}) {
        test::TempDir dir;
        auto catalog = openCatalog(dir / "catalog.sqlite");
        const int64_t id = catalog->addTrack(songInfo("song", 60), song);
        // Songs as long as this one, each with the query's codes once out of order: the
        // codes stay as common, only the songs and offsets to meet grow.
        for (int f = 0; f < fillers; ++f) {
            TrackIndex other;
            for (size_t k = 0; k < song.entries.size(); ++k)
                other.entries.push_back({song.entries[k].code, song.entries[(k * 7 + static_cast<size_t>(f)) % song.entries.size()].time});
            inTimeOrder(other);
            catalog->addTrack(songInfo("other " + std::to_string(f), 60), other);
        }
        const auto reports = Matcher(*catalog).explain(query);
        ASSERT_GE(reports.size(), 1u);
        ASSERT_EQ(reports[0].id, id);
        significance.push_back(reports[0].significance);
        spread.push_back(reports[0].spreadSignificance);
    }
    EXPECT_GT(significance[0], significance[1] + 1.5);
    EXPECT_NEAR(spread[0], spread[1], 1e-6);
    EXPECT_GT(spread[0], 3.0);
}

// The in-process index, but with a candidate stage like one of code pairs that noise broke:
// it finds the right song at an offset where one stray key agreed.
class StrayOffsetSource : public MatchSource {
public:
    StrayOffsetSource(std::shared_ptr<const MatchSource> index, int stray, bool approximate)
        : inner(std::move(index)), shift(stray), approximateOffsets(approximate) {}
    CatalogTotals totals() const override { return inner->totals(); }
    std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const override { return inner->codeCounts(codes); }
    std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                      const std::vector<uint32_t>& counts, size_t limit, size_t budget) const override {
        std::vector<Candidate> found = inner->candidates(query, weights, counts, limit, budget);
        for (Candidate& candidate : found) candidate.offset += shift;
        return found;
    }
    bool offsetsApproximate() const override { return approximateOffsets; }
    std::vector<TrackExcerpt> excerpts(const std::vector<ExcerptRequest>& requests,
                                       const std::vector<uint32_t>& codes) const override {
        return inner->excerpts(requests, codes);
    }

private:
    std::shared_ptr<const MatchSource> inner;
    int shift;
    bool approximateOffsets;
};

TEST(MatcherSignificanceTest, ASongFoundAtAStrayOffsetIsSearchedWholeForItsOwn) {
    std::vector<FPCode> query;
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    const int64_t id = catalog->addTrack(songInfo("song", 60), agreeingIndex(query, 0, false, 1000));
    std::vector<FPCode> otherCodes;
    catalog->addTrack(songInfo("other", 60), agreeingIndex(otherCodes, 100, false, 300));
    MemoryIndex index(*catalog);
    struct Case {
        const char* name;
        bool approximate;
        bool named;
    };
    for (const Case c : {Case{"offsets as found", false, false}, Case{"offsets approximate", true, true}}) {
        SCOPED_TRACE(c.name);
        const StrayOffsetSource source(index.snapshot(), 700, c.approximate);
        const Matcher matcher(source);
        const auto matches = matcher.identify(query);
        EXPECT_EQ(!matches.empty(), c.named);
        if (!matches.empty()) {
            EXPECT_EQ(matches[0].id, id);
            EXPECT_NEAR(matches[0].offsetSeconds, 1000 * 0.023, 0.05);
        }
    }
}

TEST(MatcherSignificanceTest, TheShareOfTheQuerysCodesTheSongHoldsAtTheOffsetIsCounted) {
    std::vector<FPCode> query;
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    TrackIndex half = agreeingIndex(query, 0, false, 1000);
    // The other song holds every second code, and the rest a unit too far away.
    for (size_t e = 0; e < half.entries.size(); ++e)
        if (e % 2) half.entries[e].time += 2 * MatcherTuning{}.tolerance + 1;
    inTimeOrder(half);
    std::vector<FPCode> same;
    const int64_t whole = catalog->addTrack(songInfo("whole", 60), agreeingIndex(same, 0, false, 1000));
    const int64_t halved = catalog->addTrack(songInfo("half", 60), half);
    const auto reports = Matcher(*catalog).explain(query);
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        SCOPED_TRACE(report.id);
        EXPECT_EQ(report.evidence.codesAgreeing, report.id == whole ? 20 : 10);
        EXPECT_DOUBLE_EQ(report.evidence.codeShare, report.id == whole ? 1.0 : 0.5);
    }
    EXPECT_TRUE(reports[0].id == whole && reports[1].id == halved);
}

// The report of a song that meets every condition of the decision but what a case sets.
CandidateReport passingReport(const MatcherTuning& tuning) {
    CandidateReport report;
    report.id = 1;
    report.significance = tuning.minSignificance;
    report.spreadSignificance = tuning.minSpread;
    report.otherSignificance = tuning.minOther;
    return report;
}

// Whether the decision names the song of `report`, with a far weaker song next to it.
bool namedBeforeAWeakSong(const CandidateReport& report, const MatcherTuning& tuning) {
    CandidateReport weak;
    weak.id = report.id + 1;
    weak.significance = -10;
    std::vector<TrackExcerpt> excerpts(2);
    excerpts[0].info.id = report.id;
    excerpts[1].info.id = weak.id;
    return !Matcher::decide({report, weak}, excerpts, tuning).empty();
}

TEST(MatcherSignificanceTest, ASongHoldingMuchOfTheQuerysCodesIsNamedAtALowerSignificance) {
    // Decided on the reports alone: significance, share of the query's codes held, named.
    struct Case {
        double significance, share;
        int codes;
        bool named;
    };
    const MatcherTuning tuning;
    const int enough = tuning.minSharedCodes;
    for (const Case c : {Case{tuning.minSignificance, 0.0, 0, true},
                         Case{tuning.codeShareSignificance, tuning.minCodeShare, enough, true},
                         Case{tuning.codeShareSignificance, tuning.minCodeShare - 0.01, enough, false},
                         Case{tuning.codeShareSignificance, 1.0, enough - 1, false},
                         Case{tuning.codeShareSignificance - 0.01, 1.0, enough, false}}) {
        SCOPED_TRACE(testing::Message() << c.significance << " " << c.share << " " << c.codes);
        CandidateReport report = passingReport(tuning);
        report.significance = c.significance;
        report.evidence.codeShare = c.share;
        report.evidence.codesAgreeing = c.codes;
        EXPECT_EQ(namedBeforeAWeakSong(report, tuning), c.named);
        // The spread condition holds for it as for any other.
        report.spreadSignificance = tuning.minSpread - 0.01;
        EXPECT_FALSE(namedBeforeAWeakSong(report, tuning));
    }
}

TEST(MatcherSignificanceTest, TheCountThatDidNotDecideIsWaivedForASongHoldingHalfTheQuerysCodes) {
    // A steady loop's moments agree at its own repeats as well, so the moment count gives
    // its own song no weight; groups crowded into a few moments hold few of the codes.
    struct Case {
        double other, share;
        int codes;
        bool named;
    };
    const MatcherTuning tuning;
    const int enough = tuning.minSharedCodes;
    const double weak = tuning.minOther - 3;
    for (const Case c : {Case{tuning.minOther, 0.0, 0, true},
                         Case{tuning.minOther - 0.01, tuning.otherWaiverShare - 0.01, 1000, false},
                         Case{weak, tuning.otherWaiverShare, enough, true},
                         Case{weak, 1.0, enough - 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.other << " " << c.share << " " << c.codes);
        CandidateReport report = passingReport(tuning);
        report.otherSignificance = c.other;
        report.evidence.codeShare = c.share;
        report.evidence.codesAgreeing = c.codes;
        EXPECT_EQ(namedBeforeAWeakSong(report, tuning), c.named);
        // The waiver is of this condition only: the significance is still asked for.
        report.significance = tuning.codeShareSignificance - 0.01;
        EXPECT_FALSE(namedBeforeAWeakSong(report, tuning));
    }
}

// The in-process index, proposing its candidates in the order given and counting what
// verification reads of it.
class CountingSource : public MatchSource {
public:
    CountingSource(std::shared_ptr<const MatchSource> index, bool reversed) : inner(std::move(index)), reverse(reversed) {}
    CatalogTotals totals() const override { return inner->totals(); }
    std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const override { return inner->codeCounts(codes); }
    std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                      const std::vector<uint32_t>& counts, size_t limit, size_t budget) const override {
        std::vector<Candidate> found = inner->candidates(query, weights, counts, limit, budget);
        if (reverse) std::reverse(found.begin(), found.end());
        return found;
    }
    bool offsetsApproximate() const override { return false; }
    std::vector<TrackExcerpt> excerpts(const std::vector<ExcerptRequest>& requests,
                                       const std::vector<uint32_t>& codes) const override {
        reads.push_back(requests.size());
        return inner->excerpts(requests, codes);
    }
    mutable std::vector<size_t> reads;  // excerpts asked, call by call

private:
    std::shared_ptr<const MatchSource> inner;
    bool reverse;
};

TEST(MatcherSignificanceTest, TheRestOfTheCandidatesIsReadOnlyWhenTheFirstNameNothing) {
    std::vector<FPCode> query;
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    const TrackIndex right = agreeingIndex(query, 0, false, 1000);
    const int64_t id = catalog->addTrack(songInfo("song", 60), right);
    // Five songs that each share a few of the query's codes, all proposed after it.
    for (size_t other = 0; other < 5; ++other) {
        TrackIndex few;
        for (size_t e = other; e < other + 3; ++e) few.entries.push_back(right.entries[e]);
        catalog->addTrack(songInfo("other" + std::to_string(other), 60), few);
    }
    MemoryIndex index(*catalog);
    struct Case {
        const char* name;
        bool songLast;
        size_t firstVerified;
        std::vector<size_t> reads;
    };
    for (const Case& c : {Case{"the song proposed first", false, 4, {4}},
                          Case{"the song proposed last", true, 4, {4, 2}},
                          Case{"all at once", true, 0, {6}}}) {
        SCOPED_TRACE(c.name);
        const CountingSource source(index.snapshot(), c.songLast);
        MatcherTuning tuning;
        tuning.firstVerified = c.firstVerified;
        const auto matches = Matcher(source, tuning).identify(query);
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0].id, id);
        EXPECT_EQ(source.reads, c.reads);
    }
}

TEST(MatcherSignificanceTest, AWholeSongSlicedGivesWhatTheCatalogGivesForThePart) {
    std::vector<FPCode> query;
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    TrackIndex song = agreeingIndex(query, 0, false, 1000);
    for (uint32_t t = 0; t < 3000; t += 7) song.entries.push_back({static_cast<uint32_t>(t % 61), t});
    for (uint32_t t = 0; t < 3000; t += 11) song.onsets.push_back({t, static_cast<uint8_t>(t % 8), true, 0, 0});
    inTimeOrder(song);
    const int64_t id = catalog->addTrack(songInfo("song", 70), song);
    MemoryIndex index(*catalog);
    const auto source = index.snapshot();
    std::vector<uint32_t> codes;
    for (const IndexEntry& entry : song.entries) codes.push_back(entry.code);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    const TrackExcerpt whole = source->excerpts({{id, 0, 4000}}, codes).front();
    for (const ExcerptRequest part : {ExcerptRequest{id, 0, 10}, ExcerptRequest{id, 900, 1500}, ExcerptRequest{id, 2990, 4000}}) {
        const TrackExcerpt asked = source->excerpts({part}, codes).front();
        const TrackExcerpt sliced = OffsetSearch::slice(whole, part);
        EXPECT_EQ(sliced.entries, asked.entries);
        EXPECT_EQ(sliced.onsets, asked.onsets);
        EXPECT_EQ(sliced.from, asked.from);
        EXPECT_EQ(sliced.to, asked.to);
        EXPECT_EQ(sliced.lengthUnits, asked.lengthUnits);
    }
}

TEST(MatcherSignificanceTest, ASongThatRepeatsTheCodesAllAroundMeansLess) {
    // Both agree on the same codes at one offset; the second has them every 30 units
    // around it as well, as a loop or a steady beat does, so agreeing there is no surprise.
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    std::vector<FPCode> query, same;
    const int64_t once = catalog->addTrack(songInfo("once", 60), agreeingIndex(query, 0, false, 1000));
    TrackIndex looped = agreeingIndex(same, 0, false, 2000);
    const std::vector<IndexEntry> base = looped.entries;
    for (int repeat = -4; repeat <= 4; ++repeat) {
        if (repeat == 0) continue;
        for (IndexEntry entry : base) {
            entry.time = static_cast<uint32_t>(static_cast<int>(entry.time) + 30 * repeat);
            looped.entries.push_back(entry);
        }
    }
    inTimeOrder(looped);
    looped.entries.erase(std::unique(looped.entries.begin(), looped.entries.end()), looped.entries.end());
    const int64_t loop = catalog->addTrack(songInfo("loop", 60), looped);
    const auto reports = Matcher(*catalog).explain(query);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].id, once);
    EXPECT_EQ(reports[1].id, loop);
    EXPECT_EQ(reports[0].evidence.agreeing, 20);
    EXPECT_EQ(reports[1].evidence.beatGroups, 20) << "the codes of the loop are everywhere: they tell nothing";
    EXPECT_GT(reports[0].significance, reports[1].significance + 3);
}

TEST(MatcherSignificanceTest, ASteadyBeatSongIsNamedByWhatItsBeatDoesNotRepeat) {
    // Every code of the query comes back in the song a beat or a few away, as a steady
    // beat's do, but each only at two of the six beats around: all of them agree at the
    // query's offset, a third at any other beat. Such groups are the song's beat, and
    // they are weighed against the beat's own rate, not left out.
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    std::vector<FPCode> query;
    TrackIndex index;
    for (int k = 0; k < 40; ++k) {
        const uint32_t time = 20u * static_cast<uint32_t>(k);
        const unsigned int gap = static_cast<unsigned int>(11 + k);
        const int code = Fingerprint::hashGaps(gap, 3 * gap + 7, 5);
        query.push_back(FPCode(time, code));
        for (const int beats : {0, 1 + k % 3, -(1 + (k / 3) % 3)})
            index.entries.push_back({static_cast<uint32_t>(code), static_cast<uint32_t>(1000 + static_cast<int>(time) + 30 * beats)});
    }
    inTimeOrder(index);
    const int64_t song = catalog->addTrack(songInfo("beat", 60), index);
    const Matcher matcher(*catalog);
    const auto reports = matcher.explain(query);
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, song);
    EXPECT_EQ(reports[0].evidence.beatGroups, 40);
    EXPECT_EQ(reports[0].evidence.agreeing, 40);
    const auto matches = matcher.identify(query);
    ASSERT_EQ(matches.size(), 1u) << "significance " << reports[0].significance;
    EXPECT_EQ(matches[0].id, song);
}

TEST(MatcherSignificanceTest, APassageSharedInOnePartOfTheQueryNamesNothing) {
    // Two songs agree with the query on equally many rare codes: one all through it, the
    // other only in its first part, as a song that quotes a passage of another does.
    struct Case {
        const char* name;
        bool throughout;
        bool named;
    };
    for (const Case& c : {Case{"all through", true, true}, Case{"in one part", false, false}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto catalog = openCatalog(dir / "catalog.sqlite");
        std::vector<FPCode> query;
        TrackIndex index;
        for (int k = 0; k < 24; ++k) {
            const uint32_t time = c.throughout ? 25u * static_cast<uint32_t>(k) : 4u * static_cast<uint32_t>(k);
            const int code = Fingerprint::hashGaps(static_cast<unsigned>(13 + k), static_cast<unsigned>(41 + 3 * k), 4);
            index.entries.push_back({static_cast<uint32_t>(code), 1000 + time});
            query.push_back(FPCode(time, code));
        }
        // The rest of the query is music the song does not have.
        for (int k = 0; k < 24; ++k)
            query.push_back(FPCode(100u + 25u * static_cast<uint32_t>(k), Fingerprint::hashGaps(static_cast<unsigned>(200 + k), 77u, 6)));
        inTimeOrder(index);
        catalog->addTrack(songInfo("song", 60), index);
        const Matcher matcher(*catalog);
        const auto reports = matcher.explain(query);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_GT(reports[0].significance, 4.0);
        EXPECT_EQ(!matcher.identify(query).empty(), c.named);
    }
}

TEST(MatcherSignificanceTest, BandsAgreeingAtOneMomentCountAsOneMoment) {
    // Two songs agree with a query on twelve onset groups of equally rare codes: one at twelve
    // moments in one band, the other in four bands at three moments only, as two songs
    // sharing a few chords' rhythm do.
    std::array<std::vector<uint32_t>, 8> onsets;
    for (uint32_t k = 0; k < 12; ++k) onsets[0].push_back(20 * k);
    for (unsigned int band = 0; band < 4; ++band)
        for (uint32_t time : {500u, 540u, 580u}) onsets[band].push_back(time);
    GeneratorLayout layout;
    TrackIndex spread, stacked;
    for (unsigned int band = 0; band < 4; ++band) {
        for (uint32_t time : onsets[band]) {
            const int code = Fingerprint::hashGaps(17u + time / 20, 29u + band, band);
            (time < 500 ? spread : stacked).entries.push_back({static_cast<uint32_t>(code), (time < 500 ? 1000u : 2000u) + time});
            layout.onset(time, code);
        }
        layout.closeBand(band, 700);
    }
    const std::vector<FPCode>& query = layout.codes;
    ASSERT_TRUE(QueryAnalysis(query).hasLayout());
    inTimeOrder(spread);
    inTimeOrder(stacked);
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    const int64_t spreadId = catalog->addTrack(songInfo("spread", 60), spread);
    const int64_t stackedId = catalog->addTrack(songInfo("stacked", 60), stacked);
    const auto reports = Matcher(*catalog).explain(query);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].id, spreadId);
    EXPECT_EQ(reports[1].id, stackedId);
    EXPECT_EQ(reports[0].evidence.agreeing, 12);
    EXPECT_EQ(reports[1].evidence.agreeing, 12);
    EXPECT_EQ(reports[0].evidence.momentsAgreeing, 12);
    EXPECT_EQ(reports[1].evidence.momentsAgreeing, 3);
    EXPECT_GT(reports[0].significance, reports[1].significance + 5);
}

TEST(MatcherSignificanceTest, GroupsCrowdedIntoAFewMomentsNameNothing) {
    // A song agrees with 16 onset groups of a query whose lowest band has onsets all
    // through it: spread over 16 moments, or stacked in all eight bands at two moments
    // of the query, as a song sharing a few chords' rhythm with it does. Counted by group
    // both are strong; by moment only the first is.
    for (const bool stacked : {false, true}) {
        SCOPED_TRACE(stacked ? "stacked" : "spread");
        std::array<std::vector<uint32_t>, 8> onsets;
        if (stacked) {
            for (uint32_t time : {240u, 480u})
                for (unsigned int band = 0; band < 8; ++band) onsets[band].push_back(time);
        } else {
            for (uint32_t k = 0; k < 16; ++k) onsets[1 + k % 7].push_back(10 + 45 * k);
        }
        for (uint32_t k = 0; k < 60; ++k) onsets[0].push_back(5 + 12 * k);
        GeneratorLayout layout;
        TrackIndex index;
        for (unsigned int band = 0; band < 8; ++band) {
            std::sort(onsets[band].begin(), onsets[band].end());
            onsets[band].erase(std::unique(onsets[band].begin(), onsets[band].end()), onsets[band].end());
            for (uint32_t time : onsets[band]) {
                const bool agrees = band > 0 || (stacked && time % 240 == 0);
                const int code = Fingerprint::hashGaps(17u + time / 5, 29u + band, band);
                if (agrees) index.entries.push_back({static_cast<uint32_t>(code), 1000u + time});
                layout.onset(time, agrees ? code : Fingerprint::hashGaps(400u + time / 5, 31u, band));
            }
            layout.closeBand(band, 740);
        }
        // The song goes on all through the query with music of its own.
        for (uint32_t time = 0; time <= 740; time += 10)
            index.entries.push_back({static_cast<uint32_t>(Fingerprint::hashGaps(700u + time, 61u, 2)), 1000u + time});
        inTimeOrder(index);
        test::TempDir dir;
        auto catalog = openCatalog(dir / "catalog.sqlite");
        const int64_t song = catalog->addTrack(songInfo("song", 60), index);
        // Other songs hold the same codes elsewhere, as songs share common codes.
        for (int other = 0; other < 100; ++other) {
            TrackIndex filler;
            for (uint32_t repeat = 0; repeat < 2; ++repeat) {
                uint32_t k = 0;
                for (const IndexEntry& entry : index.entries)
                    filler.entries.push_back({entry.code, 200u * repeat + 2u * (k++) + static_cast<uint32_t>(other % 10)});
            }
            inTimeOrder(filler);
            catalog->addTrack(songInfo("other " + std::to_string(other), 10), filler);
        }
        const Matcher matcher(*catalog);
        const auto reports = matcher.explain(layout.codes);
        ASSERT_GE(reports.size(), 1u);
        EXPECT_EQ(reports[0].id, song);
        EXPECT_EQ(reports[0].evidence.agreeing, 16);
        EXPECT_EQ(reports[0].evidence.momentsAgreeing, stacked ? 2 : 16);
        EXPECT_GT(reports[0].significance, 4.0);
        EXPECT_GT(reports[0].spreadSignificance, 0.0) << "agreeing across the query, the spread holds";
        EXPECT_EQ(matcher.identify(layout.codes).empty(), stacked)
            << "by moment " << reports[0].otherSignificance;
    }
}

TEST(MatcherSignificanceTest, UpperBandsLostToNoiseDoNotDiluteTheLowerBands) {
    // As through a phone: the song agrees with the query on every onset group of the lower
    // five bands, while the upper three hold only noise's onsets, many and agreeing nowhere.
    // Counted over all bands alone, those groups would thin the evidence out.
    GeneratorLayout layout;
    TrackIndex song, other;
    for (unsigned int band = 0; band < 8; ++band) {
        const bool heard = band < 5;
        for (uint32_t k = 0; k < (heard ? 3u : 40u); ++k) {
            const uint32_t time = (heard ? 150 : 9) * k + 2 * band;
            const int code = Fingerprint::hashGaps(17u + k, 29u + band, band);
            if (heard) song.entries.push_back({static_cast<uint32_t>(code), 1000 + time});
            // Noise's codes are common ones, found all over other songs.
            for (uint32_t at = 0; !heard && at < 4000; at += 400) other.entries.push_back({static_cast<uint32_t>(code), at + k});
            layout.onset(time, code);
        }
        layout.closeBand(band, 700);
    }
    const std::vector<FPCode>& query = layout.codes;
    ASSERT_TRUE(QueryAnalysis(query).hasLayout());
    inTimeOrder(song);
    inTimeOrder(other);
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    const int64_t id = catalog->addTrack(songInfo("heard", 60), song);
    catalog->addTrack(songInfo("other", 100), other);
    MatcherTuning allBands;
    allBands.bandSets = {0xFF};
    const auto lower = Matcher(*catalog).explain(query);
    const auto all = Matcher(*catalog, allBands).explain(query);
    ASSERT_FALSE(lower.empty());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(lower[0].id, id);
    // Each band's groups and the group that closes it.
    EXPECT_EQ(lower[0].evidence.bandSet, 1);
    EXPECT_EQ(lower[0].evidence.groups, 5 * (3 + 1));
    EXPECT_EQ(lower[0].evidence.agreeing, 15);
    EXPECT_EQ(all[0].evidence.groups, 5 * (3 + 1) + 3 * (40 + 1));
    EXPECT_EQ(all[0].evidence.agreeing, 15);
    EXPECT_GT(lower[0].significance, all[0].significance + 10);
}

TEST(MatcherSignificanceTest, PartsThatHeardOnlyNoiseNeitherAgreeNorDisagree) {
    // The song agrees with the first third of the query, where all bands hear its events at
    // once. In the rest, either noise drowned it (each band's onsets fall on their own) or
    // other music plays (the bands' onsets fall together) that the song does not have: a
    // passage the two share. Only the first is named.
    struct Case {
        const char* name;
        bool restIsMusic;
        bool named;
    };
    for (const Case& c : {Case{"the rest heard only noise", false, true}, Case{"the rest is other music", true, false}}) {
        SCOPED_TRACE(c.name);
        GeneratorLayout layout;
        TrackIndex song;
        for (unsigned int band = 0; band < 8; ++band) {
            std::vector<uint32_t> times;
            for (uint32_t k = 0; k < 6; ++k) times.push_back(8 + 16 * k);  // the shared events
            for (uint32_t k = 0; k < 12; ++k)
                times.push_back(c.restIsMusic ? 110 + 16 * k : 105 + (band * 53 + k * 97) % 190);
            std::sort(times.begin(), times.end());
            for (uint32_t time : times) {
                const int code = Fingerprint::hashGaps(11u + time % 97, 13u + time / 97 + band, band);
                if (time < 100) song.entries.push_back({static_cast<uint32_t>(code), 1000 + time});
                layout.onset(time, code);
            }
            layout.closeBand(band, 299);
        }
        const std::vector<FPCode>& query = layout.codes;
        ASSERT_TRUE(QueryAnalysis(query).hasLayout());
        inTimeOrder(song);
        test::TempDir dir;
        auto catalog = openCatalog(dir / "catalog.sqlite");
        const int64_t id = catalog->addTrack(songInfo("shared", 60), song);
        const Matcher matcher(*catalog);
        const auto reports = matcher.explain(query);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports[0].id, id);
        EXPECT_GE(reports[0].significance, 4.0);
        EXPECT_EQ(!matcher.identify(query).empty(), c.named);
    }
}

TEST(MatcherSignificanceTest, CodesThatEverySongHasAreNotFollowed) {
    // A query made only of a code all over the catalog tells nothing, and following it
    // would cost a lookup of every song: it is left out, and nothing is named.
    test::TempDir dir;
    auto catalog = openCatalog(dir / "catalog.sqlite");
    const int common = Fingerprint::hashGaps(20, 20, 2);
    for (int s = 0; s < 40; ++s) {
        TrackIndex index;
        for (uint32_t t = 0; t < 400; t += 5) index.entries.push_back({static_cast<uint32_t>(common), t});
        catalog->addTrack(songInfo("song" + std::to_string(s), 10), index);
    }
    std::vector<FPCode> query;
    for (unsigned int t = 0; t < 400; t += 5) query.push_back(FPCode(t, common));
    const Matcher matcher(*catalog);
    EXPECT_TRUE(matcher.explain(query).empty());
    EXPECT_TRUE(matcher.identify(query).empty());
}

}  // namespace
}  // namespace kestrel
