/*
 * Sends raw HTTP requests to an identify server on a loopback port and checks the statuses, JSON
 * bodies and log lines that come back. Suite set-up synthesizes songs, writes them as WAV files,
 * ingests the first three into a catalog and builds the keys, matcher and server on top. A typical
 * test cuts an excerpt from a song, turns it into a code string, puts that into a request target
 * and reads the answer. The fixture's objects are static and shared between its tests, so a test
 * that ingests more songs builds a catalog and server of its own.
 */
#include "service/IdentifyServer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/AudioFileDecoder.h"
#include "app/IdentifyQuery.h"
#include "codegen/CodeGenerator.h"
#include "platform/Log.h"
#include "service/SongIngester.h"
#include "tests/Fixtures.h"
#include "tests/RawHttp.h"
#include "tests/SongSynth.h"

namespace kestrel {
namespace {

using nlohmann::json;
using test::RawHttpConnection;
using test::rawGet;

constexpr int kRate = 22050;
constexpr unsigned kSongs = 4;  // the last one is never ingested

// A catalog of three synthetic songs behind a real server on a loopback port.
class IdentifyServerTest : public testing::Test {
protected:
    // The order matters: the WAV files must exist before they are ingested, the key must be read
    // before a target can be built, and listen() must return the port before any test connects.
    static void SetUpTestSuite() {
        dir = new test::TempDir;
        // Six songs, numbered 0 to 5: 0 to 2 go into the shared catalog, 3 stays unknown to every
        // catalog, and 4 and 5 are on disk for the concurrency test to ingest later.
        for (unsigned i = 0; i < kSongs + 2; ++i) {
            songs.push_back(test::synthSong(40.0, 300 + i, kRate));
            test::writeWav(songPath(i), songs.back(), kRate);
        }
        // The fixture takes ownership as a raw pointer here, and TearDownTestSuite deletes it.
        catalog = openCatalog(*dir / "catalog.sqlite").release();
        for (unsigned i = 0; i + 1 < kSongs; ++i) ingest(*catalog, i);
        keys = new ApiKeys(*dir / "service" / "api-keys");
        // No key file is written here: the test relies on one being there with at least one key
        // once ApiKeys is constructed, and at(0) throws if the list is empty.
        key = ApiKeys::readKeys(keys->path()).at(0);
        matcher = new Matcher(*catalog);
        server = new IdentifyServer(*keys, *matcher);
        // Port 0 lets the system pick a free port, so parallel runs don't collide; the returned
        // value is the one to connect to.
        port = server->listen(ListenAddress::parse("127.0.0.1:0"));
        server->start();
    }
    // Deletes in the reverse order of construction, so the server goes before the matcher and keys
    // it was built from, and the catalog before the directory that holds its file.
    static void TearDownTestSuite() {
        delete server;
        delete matcher;
        delete keys;
        delete catalog;
        delete dir;
        songs.clear();
    }

    static std::filesystem::path songPath(unsigned i) { return *dir / ("song" + std::to_string(i) + ".wav"); }
    static std::string artist(unsigned i) { return "Artist " + std::to_string(i); }
    static std::string title(unsigned i) { return "Title " + std::to_string(i); }

    // Takes the catalog as a parameter so that a test can fill its own. A song that can't be
    // prepared throws, which stops the test or the set-up instead of leaving a catalog with a song
    // too few.
    static int64_t ingest(Catalog& into, unsigned i) {
        SongIngester ingester(into, artist(i), title(i));
        const auto prepared = ingester.prepare(songPath(i));
        if (prepared.outcome != SongIngester::Prepared::Outcome::Ready) throw std::runtime_error(prepared.error);
        return ingester.store(prepared);
    }

    // The code string a client sends for ten seconds of song `i` from `start`.
    static std::string excerptCode(unsigned i, double start) {
        const auto& song = songs[i];
        // The range isn't checked, so with 40-second songs `start` must lie between 0 and 30. A
        // start of 12.0 copies samples 264600 up to 485100, which is 220500 samples.
        const std::vector<float> excerpt(song.begin() + static_cast<long>(start * kRate),
                                         song.begin() + static_cast<long>((start + 10.0) * kRate));
        // Gives each call its own file name, so that no excerpt overwrites another.
        static std::atomic<int> counter{0};
        const auto file = *dir / ("excerpt" + std::to_string(counter++) + ".wav");
        test::writeWav(file, excerpt, kRate);
        std::string code = codegenForFile(file.string());
        std::filesystem::remove(file);
        return code;
    }

    // The default argument is evaluated at each call, so it picks up the key that set-up stored.
    // The code comes last and is not percent-encoded, which lets the bad-request cases append
    // further parameters or send a malformed code as it is.
    static std::string identifyTarget(const std::string& code, const std::string& apiKey = key) {
        return std::string(IdentifyApi::kIdentifyPath) + "?api_key=" + apiKey + "&version=4.11&code=" + code;
    }

    static test::TempDir* dir;
    static std::vector<std::vector<float>> songs;
    static Catalog* catalog;
    static ApiKeys* keys;
    static Matcher* matcher;
    static IdentifyServer* server;
    static std::string key;
    static uint16_t port;
};
test::TempDir* IdentifyServerTest::dir = nullptr;
std::vector<std::vector<float>> IdentifyServerTest::songs;
Catalog* IdentifyServerTest::catalog = nullptr;
ApiKeys* IdentifyServerTest::keys = nullptr;
Matcher* IdentifyServerTest::matcher = nullptr;
IdentifyServer* IdentifyServerTest::server = nullptr;
std::string IdentifyServerTest::key;
uint16_t IdentifyServerTest::port = 0;

// Checks the content type of success and error answers alike. A missing header or a body that
// isn't JSON throws, which fails the calling test.
json parsed(const test::RawResponse& response) {
    EXPECT_EQ(response.headers.at("content-type"), "application/json; charset=utf-8");
    return json::parse(response.body);
}

TEST_F(IdentifyServerTest, NamesAnExcerptForTheRealClientAndNothingForAnUnknownSong) {
    const std::string code = excerptCode(1, 12.0);
    const auto response = rawGet(port, identifyTarget(code));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
    const json body = parsed(*response);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(body["response"]["status"], (json{{"code", 0}, {"message", "Success"}, {"version", "4.11"}}));
    const json& found = body["response"]["songs"];
    // Must be an ASSERT, since the lines below index the first song.
    ASSERT_GE(found.size(), 1u) << body;
    EXPECT_LE(found.size(), IdentifyApi::kMaxSongs);
    EXPECT_EQ(found[0]["artist_name"], artist(1));
    EXPECT_EQ(found[0]["title"], title(1));
    EXPECT_TRUE(found[0]["id"].is_number_integer());
    EXPECT_TRUE(found[0]["score"].is_number());
    // The excerpt was cut at 12 seconds, so the reported offset is its place in the whole song,
    // with 0.3 seconds of tolerance.
    EXPECT_NEAR(found[0]["offset_seconds"].get<double>(), 12.0, 0.3);

    // What the user sees, through the client's own query.
    Settings settings;
    settings.serviceHost = "127.0.0.1:" + std::to_string(port);
    settings.apiKey = key;
    EXPECT_EQ(identifySong(code, settings).statusText, artist(1) + " - " + title(1));
    // Song 3 has a WAV file to cut from but was never ingested, so it makes a well-formed query
    // without a match.
    EXPECT_EQ(identifySong(excerptCode(kSongs - 1, 20.0), settings).statusText, "no match");
    // The empty code string is a query with no codes.
    EXPECT_EQ(identifySong("", settings).statusText, "no match");
    const auto empty = rawGet(port, identifyTarget(""));
    EXPECT_EQ(empty->status, 200);
    // No match is a success with an empty array, whereas an error answer has no `songs` member at
    // all.
    EXPECT_EQ(parsed(*empty)["response"]["songs"], json::array());
}

// Builds code strings whose compressed layer is valid while the text inside is not, so that a test
// gets past the base64 and zlib steps to the checks behind them.
std::string zlibBase64(const std::string& text) {
    // compressBound gives the worst-case size; compress2 then sets `size` to the bytes really
    // written, and the resize drops the unused tail.
    uLongf size = compressBound(text.size());
    std::string bytes(size, '\0');
    compress2(reinterpret_cast<Bytef*>(bytes.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    bytes.resize(size);
    // The generator's encoder compresses at its own level; base64 of these bytes by hand.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        // Packs three bytes into 24 bits, with zeros for those past the end.
        for (size_t j = 0; j < 3; ++j) group = group << 8 | (j < n ? uint8_t(bytes[i + j]) : 0);
        // n bytes need n + 1 characters and the rest is padding: a single last byte gives two
        // characters and "==".
        for (size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

TEST_F(IdentifyServerTest, AnswersEveryBadRequestWithAJsonError) {
    const std::string good = CodeGenerator::Compress("00000000000000012345abcde00042");
    const std::string path = IdentifyApi::kIdentifyPath;
    // Each row holds a name for the failure trace, the target, the expected HTTP status and the
    // expected code in the JSON body. A row names its method only where it isn't GET. Several rows
    // pass every check but one: "00000zzzzz" has a legal length of 10 and fails only on its
    // digits, and 3 MiB of zeros compress to a few KiB, so the request line stays under its own
    // limit.
    const struct {
        const char* name;
        std::string target;
        int httpStatus;
        int code;
        std::string method = "GET";
    } cases[] = {
        {"no api_key", path + "?version=4.11&code=" + good, 401, IdentifyApi::kBadKey},
        {"empty api_key", path + "?api_key=&version=4.11&code=" + good, 401, IdentifyApi::kBadKey},
        {"unknown api_key", identifyTarget(good, "AAAAAAAAAAAAAAAAA"), 403, IdentifyApi::kBadKey},
        {"key in lower case", identifyTarget(good, [] {
             // Keys are compared with case, so the right letters in the wrong case count as an
             // unknown key.
             std::string lower = key;
             for (char& c : lower) c = static_cast<char>(std::tolower(c));
             return lower;
         }()), 403, IdentifyApi::kBadKey},
        {"key with a tail", identifyTarget(good, key + "X"), 403, IdentifyApi::kBadKey},
        {"api_key twice", identifyTarget(good) + "&api_key=" + key, 400, IdentifyApi::kBadRequest},
        {"bad %-escape", identifyTarget(good) + "&x=1&api%zzkey=1", 400, IdentifyApi::kBadRequest},
        {"no version", path + "?api_key=" + key + "&code=" + good, 400, IdentifyApi::kBadVersion},
        {"other version", path + "?api_key=" + key + "&version=4.12&code=" + good, 400, IdentifyApi::kBadVersion},
        {"no code", path + "?api_key=" + key + "&version=4.11", 400, IdentifyApi::kBadCode},
        {"code not base64", identifyTarget("eJwz!!!!"), 400, IdentifyApi::kBadCode},
        {"code not zlib", identifyTarget("aGVsbG8gd29ybGQh"), 400, IdentifyApi::kBadCode},
        {"code inflates past the cap", identifyTarget(zlibBase64(std::string(3 << 20, '0'))), 400,
         IdentifyApi::kBadCode},
        {"code text no multiple of 10", identifyTarget(zlibBase64("000000000000")), 400, IdentifyApi::kBadCode},
        {"code text not hex", identifyTarget(zlibBase64("00000zzzzz")), 400, IdentifyApi::kBadCode},
        {"unknown path", "/api/v4/song/profile?api_key=" + key, 404, IdentifyApi::kNotFound},
        {"trailing slash", path + "/?api_key=" + key, 404, IdentifyApi::kNotFound},
        {"POST", identifyTarget(good), 405, IdentifyApi::kBadMethod, "POST"},
        {"DELETE health", "/health", 405, IdentifyApi::kBadMethod, "DELETE"},
        {"request line over 64 KiB", identifyTarget(std::string(70 * 1024, 'A')), 414, IdentifyApi::kTooLarge},
    };
    RawHttpConnection kept(port);  // answers of 4xx keep the connection where they can
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case, so that one the server closes after an error can't fail the
        // next case.
        RawHttpConnection connection(port);
        // The explicit zero length tells the server that the POST and DELETE requests carry no
        // body to wait for.
        ASSERT_TRUE(connection.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
        const auto response = connection.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.httpStatus) << response->body;
        const json body = parsed(*response);
        EXPECT_EQ(body["response"]["status"]["code"], c.code) << body;
        // Only the code is pinned; the wording of the message may change as long as there is one.
        EXPECT_FALSE(body["response"]["status"]["message"].get<std::string>().empty());
        EXPECT_EQ(body["response"].count("songs"), 0u);
        if (c.httpStatus == 401) {
            EXPECT_EQ(response->headers.count("www-authenticate"), 1u);
        }
        if (c.httpStatus == 405) {
            EXPECT_EQ(response->headers.at("allow"), "GET");
        }
        // Nothing in an answer repeats the key.
        EXPECT_EQ(response->body.find(key), std::string::npos);
    }
    // The service still answers afterwards, on a connection that saw an error too.
    ASSERT_TRUE(kept.sendGet(identifyTarget("eJwz!!!!")));
    EXPECT_EQ(kept.read()->status, 400);
    ASSERT_TRUE(kept.sendGet("/health"));
    EXPECT_EQ(kept.read()->status, 200);
}

TEST_F(IdentifyServerTest, TakesTheLongestLegalQueries) {
    // A dense 30-second excerpt gives a code string past 25 KB; random codes compress worst.
    std::mt19937 random(5);
    // Three codes share each time step, 5400 codes over 1800 steps. The fixed seed makes the
    // sequence the same on every run.
    std::vector<FPCode> codes;
    for (unsigned i = 0; i < 5400; ++i) codes.emplace_back(i / 3, static_cast<int>(random() & 0xFFFFF));
    const std::string code = CodeGenerator::EncodeCodes(codes);
    // The two size checks keep the test meaningful: the code must be long enough to be a demanding
    // query, yet the target must stay below the length that is answered with 414.
    ASSERT_GT(code.size(), 25000u);
    const std::string target = identifyTarget(code);
    ASSERT_LT(target.size(), 64u * 1024);
    const auto response = rawGet(port, target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(parsed(*response)["response"]["songs"], json::array());
}

TEST_F(IdentifyServerTest, HealthNeedsNoKey) {
    const auto response = rawGet(port, "/health");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    const json body = parsed(*response);
    EXPECT_EQ(body["response"]["status"]["code"], 0);
    // Three tracks, the songs that set-up ingested; a test that added to the shared catalog would
    // break this.
    EXPECT_EQ(body["response"]["tracks"], kSongs - 1);
}

TEST_F(IdentifyServerTest, LogsOneLinePerRequestWithoutTheKey) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink writes to this test's locals and may be called from the server's threads, hence the
    // lock.
    Log::setSink([&](const std::string& text) {
        std::lock_guard lock(mutex);
        lines.push_back(text);
    });
    const std::string code = CodeGenerator::Compress("00000000000000012345abcde00042");
    rawGet(port, identifyTarget(code));
    // %5F is an escaped underscore, so the parameter name decodes to api_key. The log must mask
    // the value although the name is spelled differently.
    rawGet(port, std::string(IdentifyApi::kIdentifyPath) + "?api%5Fkey=" + key + "&version=4.11&code=" + code);
    rawGet(port, "/nowhere\"\\?api_key=" + key);
    // Taken out before `lines` and `mutex` go out of scope, as the sink refers to both.
    Log::setSink({});
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 3u);
    // Looks for a part of the line because the client port and the duration differ from run to
    // run. The code is logged as its length, 36 characters here.
    EXPECT_NE(lines[0].find("GET /api/v4/song/identify?api_key=***&version=4.11&code=(36 chars) 200 "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" ms"), std::string::npos);
    EXPECT_NE(lines[0].find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(lines[1].find("api%5Fkey=***"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("/nowhere%22%5C?api_key=*** 404"), std::string::npos) << lines[2];
    for (const auto& line : lines) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(IdentifyApiLog, MasksTheKeyShortensTheCodeAndEscapesTheRest) {
    // The pairs also fix the edges: an empty code logs as 0 chars, a key name without a value is
    // still masked, line breaks are escaped so a target can't start a new log line, and a long
    // target is cut after 400 characters and marked with three dots.
    const struct {
        std::string target;
        std::string logged;
    } cases[] = {
        {"/health", "/health"},
        {"/a?api_key=SECRET&version=4.11&code=abcd", "/a?api_key=***&version=4.11&code=(4 chars)"},
        {"/a?code=&api_key", "/a?code=(0 chars)&api_key=***"},
        {"/a?API_KEY=x&flag", "/a?API_KEY=x&flag"},  // names are case-sensitive; this one is not read either
        {"/a b\"c\\d?x=\r\n", "/a%20b%22c%5Cd?x=%0D%0A"},
        {std::string("/").append(1000, 'p'), std::string("/").append(399, 'p').append("...")},
    };
    for (const auto& c : cases) EXPECT_EQ(IdentifyApi::loggableTarget(c.target), c.logged) << c.target;
}

TEST_F(IdentifyServerTest, AnswersConcurrentQueriesWhileAnIngestWrites) {
    // Its own catalog, so that the other tests keep theirs.
    test::TempDir own;
    // Declared after `own`, so the catalog is destroyed before the directory that holds its file.
    auto serving = openCatalog(own / "catalog.sqlite");
    for (unsigned i = 0; i + 1 < kSongs; ++i) ingest(*serving, i);
    const Matcher ownMatcher(*serving);
    IdentifyServer ownServer(*keys, ownMatcher);
    const uint16_t ownPort = ownServer.listen(ListenAddress::parse("127.0.0.1:0"));
    ownServer.start();

    std::vector<std::string> codes;
    // Excerpts from 5, 12 and 19 seconds, made up front so that the client threads only send
    // requests.
    for (unsigned i = 0; i + 1 < kSongs; ++i) codes.push_back(excerptCode(i, 5.0 + 7 * i));
    std::atomic<bool> writing{true};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            RawHttpConnection connection(ownPort);
            // Goes on while the ingests run, and for at least ten rounds if they finish early.
            // Eight clients of ten rounds give the 80 answers checked below.
            for (int n = 0; writing || n < 10; ++n) {
                // Threads start on different songs and move on each round, so different queries
                // are in flight together.
                const unsigned song = static_cast<unsigned>(t + n) % codes.size();
                // A client that loses its connection or gets a bad status counts itself and stops;
                // `void()` gives the lambda a plain void return. Results go into atomics and are
                // checked after the join.
                if (!connection.sendGet(identifyTarget(codes[song]))) return ++wrong, void();
                const auto response = connection.read();
                if (!response || response->status != 200) return ++wrong, void();
                const json found = json::parse(response->body)["response"]["songs"];
                if (found.empty() || found[0]["title"] != title(song)) ++wrong;
                ++answered;
            }
        });
    }
    // Another process's ingest, into the catalog the server reads.
    auto writer = openCatalog(own / "catalog.sqlite");
    ingest(*writer, kSongs);
    ingest(*writer, kSongs + 1);
    // Has to come before the joins, since the clients loop for as long as it is true.
    writing = false;
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(answered, 80);

    // The new songs are found once the matcher has caught up.
    ownMatcher.refresh();
    const auto response = rawGet(ownPort, identifyTarget(excerptCode(kSongs + 1, 14.0)));
    ASSERT_TRUE(response);
    const json found = json::parse(response->body)["response"]["songs"];
    ASSERT_FALSE(found.empty()) << response->body;
    EXPECT_EQ(found[0]["title"], title(kSongs + 1));
    // Three songs from the start plus the two the writer added.
    EXPECT_EQ(rawGet(ownPort, "/health").value().body.find("\"tracks\":5") != std::string::npos, true);
    ownServer.stop();
    ownServer.wait();
}

}  // namespace
}  // namespace kestrel
