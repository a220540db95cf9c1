/*
 * Tests the key store on real files in temporary folders, from first start to key changes under a
 * running object. Most tests write or make a file, build an ApiKeys on it and compare accepts,
 * count or readKeys with what the file holds. LogCapture collects the log lines where a test must
 * show what is, or is not, logged. The test of a running service sleeps 1.1 seconds, just past the
 * one-second recheck interval, before it expects a change to show.
 */
#include "service/ApiKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/Settings.h"
#include "platform/Log.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

using test::TempDir;
using test::XdgSandbox;

// Replaces any earlier contents. The temporary stream closes at the end of the statement, so the
// text is in the file when the function returns.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

using test::readFile;

// Create it before the object whose log lines are wanted: the ApiKeys constructor already logs.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        Log::setSink([this](const std::string& text) { lines.push_back(text); });
    }
    // The sink points to this object, so it must be taken out before the object is gone.
    ~LogCapture() { Log::setSink({}); }
    std::string all() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
};

TEST(ApiKeys, FirstStartMakesAPrivateFileWithOneKeyThatTheClientReads) {
    XdgSandbox sandbox;
    LogCapture log;
    ApiKeys keys(ApiKeys::defaultPath());
    EXPECT_TRUE(keys.created());
    EXPECT_EQ(keys.path(), sandbox.root() / "data" / "kestrel" / "service" / "api-keys");

    struct stat info {};
    ASSERT_EQ(stat(keys.path().c_str(), &info), 0);
    // Exact rights, since a usual umask takes nothing from 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(keys.path().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    const auto found = ApiKeys::readKeys(keys.path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(ApiKeys::isWellFormed(found[0]));
    EXPECT_TRUE(keys.accepts(found[0]));
    // The client's default key when no service host is configured is this file's first key.
    EXPECT_EQ(Settings::localServiceKeyFile(), keys.path());
    EXPECT_EQ(Settings::load().apiKey, found[0]);
    // The key itself must not turn up in the log.
    EXPECT_EQ(log.all().find(found[0]), std::string::npos);

    // A second start keeps the file and its key.
    ApiKeys again(ApiKeys::defaultPath());
    EXPECT_FALSE(again.created());
    EXPECT_EQ(ApiKeys::readKeys(again.path()), found);
}

TEST(ApiKeys, ReadsKeysCommentsAndSkipsLinesThatHoldNoKeyWithoutShowingThem) {
    TempDir dir;
    LogCapture log;
    writeFile(dir / "keys",
              "# heading\n"
              "\n"
              "  AAAAAAAAAAAAAAAAA  \n"
              "BBBBBBBBBBBBBBBBB # the desktop app\r\n"
              "cccccccccccccccccc\n"
              "SECRETBUTTOOLONG00\n"
              "#DDDDDDDDDDDDDDDDD\n"
              "EEEEEEEEE EEEEEEE\n"
              "01234567890123456");
    ApiKeys keys(dir / "keys");
    EXPECT_FALSE(keys.created());
    EXPECT_EQ(keys.count(), 3u);
    const struct {
        std::string key;
        bool accepted;
    } cases[] = {
        {"AAAAAAAAAAAAAAAAA", true},  {"BBBBBBBBBBBBBBBBB", true},  {"01234567890123456", true},
        {"DDDDDDDDDDDDDDDDD", false}, {"aaaaaaaaaaaaaaaaa", false}, {"AAAAAAAAAAAAAAAA", false},
        {"AAAAAAAAAAAAAAAAAA", false}, {"AAAAAAAAAAAAAAAAB", false}, {"", false},
        {std::string("AAAAAAAAAAAAAAAA\0", 17), false},
    };
    // The last case is 16 letters and a zero byte: with a length of 17 it passes the length check
    // and has to fail in the comparison.
    for (const auto& c : cases) EXPECT_EQ(keys.accepts(c.key), c.accepted) << c.key;
    // The skipped lines are named by number only: one may be a mistyped key.
    const std::string text = log.all();
    EXPECT_NE(text.find("line 5"), std::string::npos) << text;
    EXPECT_NE(text.find("line 6"), std::string::npos) << text;
    EXPECT_NE(text.find("line 8"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRETBUT"), std::string::npos) << text;
}

TEST(ApiKeys, AKeyFileThatIsNoSmallRegularFileStopsTheServiceWithAClearError) {
    TempDir dir;
    // Nothing ever writes to this FIFO, so a plain open for reading would hang the test.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    // One byte over the limit, so only its size can make it fail.
    writeFile(dir / "huge", std::string(ApiKeys::kMaxFileBytes + 1, '#'));
    for (const char* name : {"fifo", "zero", "huge"}) {
        try {
            ApiKeys keys(dir / name);
            ADD_FAILURE() << name << ": accepted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find((dir / name).string()), std::string::npos) << message;
            EXPECT_TRUE(message.find("not a regular file") != std::string::npos ||
                        message.find("larger than") != std::string::npos)
                << message;
        }
        // The client's settings, reading the same file, neither block nor take a key from it.
        EXPECT_TRUE(ApiKeys::readKeys(dir / name).empty()) << name;
        // addKey refuses by file type and not by size, so the huge file is left out.
        if (std::string(name) != "huge") {
            EXPECT_THROW(ApiKeys::addKey(dir / name), std::runtime_error) << name;
        }
    }
}

TEST(ApiKeys, ARunningServicePicksUpAddedAndRemovedKeys) {
    TempDir dir;
    const auto path = dir / "service" / "api-keys";
    ApiKeys keys(path);
    const std::string first = ApiKeys::readKeys(path).at(0);
    // Goes past the `keys` object, as a separate process would; only the file connects the two.
    const std::string added = ApiKeys::addKey(path);
    EXPECT_NE(added, first);
    EXPECT_EQ(ApiKeys::readKeys(path), (std::vector<std::string>{first, added}));

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // This call does the reread; the next one falls within the interval and uses the keys just
    // loaded.
    EXPECT_TRUE(keys.accepts(added));
    EXPECT_TRUE(keys.accepts(first));

    // The file shrinks to 17 bytes, so the stamp differs by size as well as by time.
    writeFile(path, added);  // the first key revoked; no line break at the end
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(keys.accepts(first));
    EXPECT_TRUE(keys.accepts(added));

    // Adding after a last line without a line break keeps both keys intact.
    const std::string third = ApiKeys::addKey(path);
    // The exact list also shows that the order is kept and that no empty or joined line came in
    // between.
    EXPECT_EQ(ApiKeys::readKeys(path), (std::vector<std::string>{added, third}));
}

TEST(ApiKeys, AddKeyMakesAMissingFilePrivate) {
    TempDir dir;
    const auto path = dir / "fresh" / "api-keys";
    const std::string key = ApiKeys::addKey(path);
    EXPECT_EQ(ApiKeys::readKeys(path), std::vector<std::string>{key});
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A file made by addKey starts with the comment header, just like one made at first start.
    EXPECT_EQ(readFile(path).find('#'), 0u);
}

TEST(ApiKeys, GeneratedKeysUseEveryCharacterAboutEqually) {
    std::map<char, int> counts;
    std::set<std::string> distinct;
    constexpr int kKeys = 10000;
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = ApiKeys::generateKey();
        ASSERT_TRUE(ApiKeys::isWellFormed(key)) << key;
        distinct.insert(key);
        for (char c : key) ++counts[c];
    }
    // With 36 to the power of 17 possible keys, a repeat among 10,000 would point to a broken
    // random source.
    EXPECT_EQ(distinct.size(), size_t(kKeys));
    // Each character of the alphabet must turn up at least once.
    ASSERT_EQ(counts.size(), 36u);
    // 4722 expected per character, standard deviation about 68: a biased mapping (byte % 36
    // without rejection) puts the first four characters near 5312.
    for (const auto& [c, n] : counts) {
        // The bounds lie about 4.4 deviations either side of 4722, so chance rarely fails the
        // test, while the biased 5312 (170,000 characters times 8/256) is well outside.
        EXPECT_GT(n, 4420) << c;
        EXPECT_LT(n, 5020) << c;
    }
}

}  // namespace
}  // namespace kestrel
