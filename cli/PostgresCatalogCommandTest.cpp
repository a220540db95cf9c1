// ingest, catalog migrate and serve with the catalog on real PostgreSQL servers (two
// shards), against the same songs in the embedded catalog.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/Fixtures.h"
#include "tests/KestrelCommand.h"
#include "tests/PostgresFixture.h"
#include "tests/SongSynth.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

using test::kestrel;
using test::Outcome;
using test::readFile;

// `kestrel serve` in the background, its log in a file.
class Serve {
public:
    // Starts the service in a forked child. Port 0 lets the system choose a free port, so two
    // services can run side by side; port() then finds the number in the log. The child leaves
    // through _exit when something fails, so it does not run the exit handlers it shares with the
    // test process.
    Serve(const std::filesystem::path& dir, const std::string& catalog, const std::string& name)
        : log(dir / (name + ".log")) {
        pid = fork();
        if (pid == 0) {
            // Standard error is redirected before execl because the new program inherits the open
            // stream. 127 is the status a shell gives for a command it could not run.
            if (!freopen(log.c_str(), "w", stderr) || !freopen("/dev/null", "r", stdin)) _exit(127);
            execl(KESTREL_EXE, KESTREL_EXE, "serve", "--listen", "127.0.0.1:0", "--catalog", catalog.c_str(), nullptr);
            _exit(127);
        }
    }
    // SIGKILL ends the service without its own shutdown, so these tests say nothing about how it
    // stops. waitpid then collects the child, which would otherwise stay as a zombie.
    ~Serve() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Rereads the whole log every 20 ms until the listening line appears. After 30 seconds it
    // gives up and returns 0, which callers must check before using the port.
    uint16_t port() const {
        const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            std::smatch match;
            const std::string text = readFile(log);
            if (std::regex_search(text, match, listening)) return static_cast<uint16_t>(std::stoi(match[1]));
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }
    std::string logText() const { return readFile(log); }

private:
    std::filesystem::path log;
    pid_t pid = -1;
};

// Two shards on two servers, the record database beside the first; the shards listed in
// the settings file as a user would.
struct Cluster {
    // The order of these members matters: first and second are initialised by calls on servers, so
    // servers must be declared before them. Destruction runs the other way, so the servers go
    // before the sandbox.
    test::XdgSandbox sandbox;
    test::PostgresServers servers;
    int first = servers.addPrimary();
    int second = servers.addPrimary();
    std::string records;
    Cluster() {
        servers.createDatabase(first, "records");
        servers.createDatabase(first, "keys");
        servers.createDatabase(second, "keys");
        // Only this URL is passed as --catalog; the two key databases are found through the
        // settings file written below.
        records = servers.url(first, "records");
        std::filesystem::create_directories(sandbox.root() / "config" / "kestrel");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test starts its first command.
        std::ofstream(sandbox.root() / "config" / "kestrel" / "catalog.conf")
            << "# the key index\nshard = " << servers.url(first, "keys") << "\nshard = " << servers.url(second, "keys")
            << "\n";
    }
};

// This is a macro and not a function because GTEST_SKIP returns from the function it stands in,
// which has to be the test body itself. The do/while makes it one statement.
#define SKIP_WITHOUT_POSTGRES()                                                                              \
    do {                                                                                                     \
        if (const std::string why = test::PostgresServers::unavailable(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// Uses EXPECT because ASSERT needs a function that returns void. A failed command gives an empty
// array, so the caller's size check fails next instead of the JSON parser throwing on missing
// output.
nlohmann::json list(const std::filesystem::path& dir, const std::string& catalog) {
    const Outcome run = kestrel(dir, "catalog --catalog " + test::quoted(catalog) + " list --json");
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? nlohmann::json::parse(run.out) : nlohmann::json::array();
}

// Ten seconds from the middle of a song, with light noise.
std::filesystem::path excerptOf(const std::filesystem::path& song, const std::filesystem::path& dir) {
    // The song's stem is part of the name, so excerpts of several songs can share one directory.
    const auto excerpt = dir / ("excerpt-" + song.stem().string() + ".wav");
    // The first sox cuts seconds 12 to 22 and pipes them to the second, which mixes them with ten
    // seconds of generated noise. Failure throws, since ASSERT cannot be used in a function that
    // returns a path.
    if (test::runCommand("sox " + test::quoted(song.string()) + " -p trim 12 10 | sox -m - \"|sox -n -r 22050 -c 1 -p synth 10 "
                         "whitenoise vol 0.02\" " + test::quoted(excerpt.string())) != 0)
        throw std::runtime_error("sox could not cut an excerpt");
    return excerpt;
}

TEST(PostgresCatalogCommands, MigrateIngestAndServeNameTheSongsAsTheEmbeddedCatalogDoes) {
    SKIP_WITHOUT_POSTGRES();
    Cluster cluster;
    const std::filesystem::path root = cluster.sandbox.root();
    const auto songs = root / "songs";
    std::filesystem::create_directories(songs);
    for (unsigned i = 0; i < 3; ++i) test::makeSong(songs / ("song" + std::to_string(i) + ".wav"), 40.0, 60 + i);
    // Without --catalog the songs go into the embedded catalog, whose SQLite file is the source of
    // the migration below.
    const Outcome embedded = kestrel(root, "ingest --artist Synths " + test::quoted(songs.string()));
    ASSERT_EQ(embedded.status, 0) << embedded.err;

    // A password in the URL works, and is shown nowhere.
    const std::string withPassword = "postgresql://kestrel:" + cluster.servers.password() + "@127.0.0.1:" +
                                     std::to_string(cluster.servers.port(cluster.first)) + "/records";
    const Outcome migrated = kestrel(root, "catalog migrate " +
                                               test::quoted((root / "data" / "kestrel" / "catalog.sqlite").string()) + " " +
                                               test::quoted(withPassword) + " --json");
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_EQ(nlohmann::json::parse(migrated.out)["copied"], 3);
    EXPECT_EQ(migrated.err.find(cluster.servers.password()), std::string::npos) << migrated.err;
    // The same files again, this time straight into PostgreSQL. Nothing may be added, which shows
    // that ingest recognises migrated songs as the ones it already has.
    const Outcome again = kestrel(root, "ingest --artist Synths --catalog " + test::quoted(cluster.records) + " " +
                                            test::quoted(songs.string()));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("0 added, 3 already there"), std::string::npos) << again.err;

    const nlohmann::json fromSqlite = list(root, "");
    const nlohmann::json fromPostgres = list(root, cluster.records);
    // ASSERT, because the loop below indexes three entries.
    ASSERT_EQ(fromPostgres.size(), 3u);
    // Entries are compared by position, so both catalogs must also list the songs in the same
    // order.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fromPostgres[i]["title"], fromSqlite[i]["title"]);
        EXPECT_EQ(fromPostgres[i]["sha256"], fromSqlite[i]["sha256"]);
        EXPECT_EQ(fromPostgres[i]["duration"], fromSqlite[i]["duration"]);
    }

    // The two services need different log names, since each one truncates its log when it starts
    // and port() reads the number from there.
    Serve sqlite(root, (root / "data" / "kestrel" / "catalog.sqlite").string(), "serve-sqlite");
    Serve postgres(root, withPassword, "serve-postgres");
    const uint16_t sqlitePort = sqlite.port(), postgresPort = postgres.port();
    ASSERT_NE(sqlitePort, 0) << sqlite.logText();
    ASSERT_NE(postgresPort, 0) << postgres.logText();
    // Takes the 17 characters of the key and leaves the newline behind.
    const std::string key = kestrel(root, "serve --print-key").out.substr(0, 17);
    // Both services get the same request with the same key; only the port differs, so a different
    // answer must come from the catalog behind it.
    auto identify = [&](uint16_t port, const std::filesystem::path& excerpt) {
        return kestrel(root, "identify --json " + test::quoted(excerpt.string()),
                       "KESTREL_SERVICE_HOST=127.0.0.1:" + std::to_string(port) + " KESTREL_API_KEY=" + key);
    };
    for (unsigned i = 0; i < 3; ++i) {
        const auto excerpt = excerptOf(songs / ("song" + std::to_string(i) + ".wav"), root);
        // The embedded catalog's answer is the yardstick: PostgreSQL must give the same status and
        // title for each excerpt.
        const Outcome a = identify(sqlitePort, excerpt), b = identify(postgresPort, excerpt);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, a.status) << b.err;
        EXPECT_EQ(nlohmann::json::parse(b.out)["title"], nlohmann::json::parse(a.out)["title"]) << b.out << a.out;
    }

    // A song ingested while the service answers is named by it soon after.
    test::makeSong(root / "late.wav", 40.0, 77);
    // The service on PostgreSQL is still running and is not restarted, so it has to pick up this
    // song by itself.
    const Outcome late = kestrel(root, "ingest --artist Late --catalog " + test::quoted(cluster.records) + " " +
                                           test::quoted((root / "late.wav").string()));
    ASSERT_EQ(late.status, 0) << late.err;
    std::this_thread::sleep_for(600ms);  // the service looks for changes a few times a second
    const Outcome named = identify(postgresPort, excerptOf(root / "late.wav", root));
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_NE(named.out.find("\"artist\":\"Late\""), std::string::npos) << named.out;
    EXPECT_EQ(postgres.logText().find(cluster.servers.password()), std::string::npos) << postgres.logText();
    // Goes with the check above: the URL does appear in the log with its password masked, so the
    // password is not absent merely because no URL was logged.
    EXPECT_NE(postgres.logText().find("kestrel:***@"), std::string::npos) << postgres.logText();

    // Compacting while the service answers: one key segment a shard, every posting kept,
    // the same songs named.
    const Outcome compacted = kestrel(root, "catalog --catalog " + test::quoted(cluster.records) + " compact --json");
    ASSERT_EQ(compacted.status, 0) << compacted.err;
    const nlohmann::json shards = nlohmann::json::parse(compacted.out)["shards"];
    ASSERT_EQ(shards.size(), 2u) << compacted.out;
    // Compaction may merge segments but not lose entries, so the count after it must equal the
    // count before it on each shard.
    for (const auto& shard : shards) EXPECT_EQ(shard["postings"], shard["postings_before"]) << compacted.out;
    EXPECT_NE(compacted.err.find("key segments of"), std::string::npos) << compacted.err;
    // Asks the two key databases directly instead of relying on the command's own report.
    for (int server : {cluster.first, cluster.second})
        EXPECT_EQ(cluster.servers.psql(server, "keys", "SELECT count(*) FROM segments"), "1");
    // The service has been running since before the compaction, so this also shows that it copes
    // with segments being replaced under it.
    const Outcome still = identify(postgresPort, excerptOf(root / "late.wav", root));
    EXPECT_NE(still.out.find("\"artist\":\"Late\""), std::string::npos) << still.out;
    // Without --catalog the command meets the embedded catalog, which it must refuse with status 2
    // and a message that says why.
    const Outcome embeddedCompact = kestrel(root, "catalog compact");
    EXPECT_EQ(embeddedCompact.status, 2);
    EXPECT_NE(embeddedCompact.err.find("only a catalog on PostgreSQL"), std::string::npos) << embeddedCompact.err;
}

// Interrupts an ingest partway, checks that what it reported as added is really stored, then runs
// the same ingest again and expects the full set, with no song missing or doubled.
TEST(PostgresCatalogCommands, AKilledIngestKeepsEveryFinishedSongAndTheNextOneIndexesTheRest) {
    SKIP_WITHOUT_POSTGRES();
    Cluster cluster;
    const std::filesystem::path root = cluster.sandbox.root();
    const auto music = root / "music";
    constexpr int kSongs = 14;
    test::makeSongs(music, kSongs, 30.0, 90);
    const test::KilledIngest run = test::killIngestAfter(cluster.records, music, root / "ingest.out", 3);
    // If the ingest finished before the kill, the rest would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(run.killed) << "the ingest ended before it could be killed";
    const size_t reported = run.reported;
    ASSERT_GE(reported, 3u);

    const nlohmann::json kept = list(root, cluster.records);
    // The count may be higher than reported, because a song can be stored just before its report
    // is written. With three reported, four stored songs are fine and two are a loss. The upper
    // bound confirms that work was left over.
    EXPECT_GE(kept.size(), reported) << "a song reported as added was lost";
    EXPECT_LT(kept.size(), static_cast<size_t>(kSongs));
    const Outcome stats = kestrel(root, "catalog --catalog " + test::quoted(cluster.records) + " stats --json");
    ASSERT_EQ(stats.status, 0) << stats.err;
    // The track count in the statistics must agree with the list, even after an interrupted run.
    EXPECT_EQ(nlohmann::json::parse(stats.out)["tracks"], kept.size());

    const Outcome again = kestrel(root, "ingest --catalog " + test::quoted(cluster.records) + " " + test::quoted(music.string()));
    EXPECT_EQ(again.status, 0) << again.err;
    // Exactly 14: if five songs were kept, the second run must add the other nine and must not add
    // the five again.
    EXPECT_EQ(list(root, cluster.records).size(), static_cast<size_t>(kSongs));
    // Every song has its keys on both shards, those the killed ingest left half-written too.
    for (int server : {cluster.first, cluster.second})
        EXPECT_EQ(cluster.servers.psql(server, "keys", "SELECT count(*) FROM indexed"), std::to_string(kSongs));
}

}  // namespace
}  // namespace kestrel
