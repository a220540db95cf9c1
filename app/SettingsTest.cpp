/*
 * Checks how settings are gathered, judged and saved, using real files in a sandbox folder and
 * real environment variables. The fixture clears both variables before each test, so the
 * developer's own environment has no influence, and puts them back afterwards. Most tests write a
 * config or key file, call load() and look at the values and at the message from validate();
 * others build a Settings by hand to reach the checks directly. Several also make sure that a
 * message never contains the key.
 */
#include "app/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/Fixtures.h"

namespace kestrel {
namespace {

// The four keys all have the valid length of 17 but differ, so a comparison shows which source a
// key came from.
constexpr const char* kFileKey = "FILEKEY0123456789";
constexpr const char* kEnvKey = "ENVKEY01234567890";
constexpr const char* kFlagKey = "FLAGKEY0123456789";
constexpr const char* kLocalKey = "LOCALKEY012345678";

// Sets (or, with nullptr, removes) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : variable(name) {
        // Copied into a string, because the pointer from getenv() may no longer hold the old value
        // once setenv() has run.
        if (const char* old = std::getenv(name)) saved = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was unset before is removed again, not left empty.
        if (saved) setenv(variable, saved->c_str(), 1);
        else unsetenv(variable);
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* variable;
    std::optional<std::string> saved;
};

class SettingsTest : public ::testing::Test {
protected:
    test::XdgSandbox sandbox;
    ScopedEnv noHost{"KESTREL_SERVICE_HOST", nullptr};
    ScopedEnv noKey{"KESTREL_API_KEY", nullptr};

    void writeConfig(const std::string& text) {
        // An ofstream does not create folders, and without this the write would fail silently.
        std::filesystem::create_directories(Settings::configFile().parent_path());
        std::ofstream(Settings::configFile()) << text;
    }
    void writeLocalKeys(const std::string& text) {
        std::filesystem::create_directories(Settings::localServiceKeyFile().parent_path());
        std::ofstream(Settings::localServiceKeyFile()) << text;
    }
};

TEST_F(SettingsTest, FileThenEnvironmentThenFlagsLaterOnesWinning) {
    struct Case {
        bool inFile, inEnv, inFlags;
        std::string host, key;
    };
    // The sources are combined so that each is seen to win over the ones before it and also to
    // work without them; the fourth and fifth cases have no file at all.
    const Case cases[] = {
        {true, false, false, "file.example:80", kFileKey},
        {true, true, false, "env.example:81", kEnvKey},
        {true, true, true, "flag.example:82", kFlagKey},
        {false, true, false, "env.example:81", kEnvKey},
        {false, false, true, "flag.example:82", kFlagKey},
        {true, false, true, "flag.example:82", kFlagKey},
    };
    for (const Case& c : cases) {
        // Removes the file of the pass before; otherwise the cases without a file would still read
        // one.
        std::filesystem::remove(Settings::configFile());
        if (c.inFile) writeConfig(std::string("serviceHost = file.example:80\napiKey = ") + kFileKey + "\n");
        // These live for one pass of the loop, so each case starts again from the variables
        // cleared by the fixture.
        ScopedEnv host("KESTREL_SERVICE_HOST", c.inEnv ? "env.example:81" : nullptr);
        ScopedEnv key("KESTREL_API_KEY", c.inEnv ? kEnvKey : nullptr);
        const Settings settings = c.inFlags ? Settings::load("flag.example:82", kFlagKey) : Settings::load();
        EXPECT_EQ(settings.serviceHost, c.host);
        EXPECT_EQ(settings.apiKey, c.key);
        EXPECT_EQ(settings.validate(), "");
    }
}

TEST_F(SettingsTest, EachSettingIsOverriddenOnItsOwnAndEmptyVariablesCountAsUnset) {
    writeConfig(std::string("serviceHost = file.example\napiKey = ") + kFileKey + "\n");
    // Set but empty: it must neither replace the host from the file nor bring in the local
    // service. The key, in contrast, goes through all three sources and ends with the flag.
    ScopedEnv host("KESTREL_SERVICE_HOST", "");
    ScopedEnv key("KESTREL_API_KEY", kEnvKey);
    const Settings settings = Settings::load(std::nullopt, kFlagKey);
    EXPECT_EQ(settings.serviceHost, "file.example");
    EXPECT_EQ(settings.apiKey, kFlagKey);
    EXPECT_EQ(settings.keySource, "--api-key");
}

TEST_F(SettingsTest, ReadsCommentsBlanksAndSpacesInTheConfigFile) {
    // One text covers '=' without spaces, a trailing comment, a leading tab, wide spacing and a
    // CRLF line end.
    writeConfig(std::string("# the service\n\n   serviceHost=svc.example:8080   # at home\n\tapiKey   =   ") + kFileKey +
                "\r\n");
    const Settings settings = Settings::load();
    EXPECT_EQ(settings.serviceHost, "svc.example:8080");
    EXPECT_EQ(settings.apiKey, kFileKey);
    EXPECT_EQ(settings.validate(), "");
}

TEST_F(SettingsTest, AnswerWhileRecordingIsOffUnlessTheConfigFileSaysTrue) {
    EXPECT_FALSE(Settings::load().answerWhileRecording);
    struct Case {
        const char* line;
        bool on;
        bool fault;
    };
    for (const Case& c : {Case{"answerWhileRecording = true", true, false}, Case{"answerWhileRecording=false", false, false},
                          Case{"answerWhileRecording = yes", false, true}, Case{"answerWhileRecording =", false, true}}) {
        // The tested line is the second, which the expected message names. The key follows it, so
        // the cases without a fault also show that reading goes on to the end.
        writeConfig(std::string("serviceHost = a.example\n") + c.line + "\napiKey = " + kFileKey + "\n");
        const Settings settings = Settings::load();
        EXPECT_EQ(settings.answerWhileRecording, c.on) << c.line;
        // Compares "message found" with "fault expected", so the test fails both when a message is
        // lacking and when one appears without cause.
        EXPECT_EQ(settings.validate().find("line 2: answerWhileRecording is true or false") != std::string::npos, c.fault)
            << c.line << ": " << settings.validate();
        if (!c.fault) {
            EXPECT_EQ(settings.validate(), "") << c.line;
        }
    }
}

TEST_F(SettingsTest, AFaultyConfigFileIsReportedWithoutQuotingIt) {
    // The key stands once on a line without '=' and once as the value of an unknown name, the two
    // places where quoting the line would reveal it.
    for (const std::string& text : {std::string("serviceHost = a.example\n") + kFileKey + "\n",
                                   std::string("serviceHost = a.example\nservice_host = ") + kFileKey + "\n"}) {
        writeConfig(text);
        const std::string message = Settings::load().validate();
        EXPECT_NE(message.find("kestrel.conf"), std::string::npos) << message;
        EXPECT_NE(message.find("line 2"), std::string::npos) << message;
        EXPECT_EQ(message.find(kFileKey), std::string::npos) << message;
    }
}

TEST_F(SettingsTest, WithNoHostTheLocalServiceAndItsFirstKeyAreUsed) {
    EXPECT_EQ(Settings::localServiceKeyFile(), sandbox.root() / "data" / "kestrel" / "service" / "api-keys");
    // The second key is valid too, 17 characters long, so the test would notice if the last one
    // were taken.
    writeLocalKeys(std::string("# made by kestrel serve\n\n") + kLocalKey + "\nSECONDKEY01234567\n");
    Settings settings = Settings::load();
    EXPECT_EQ(settings.serviceHost, "127.0.0.1:8080");
    EXPECT_EQ(settings.apiKey, kLocalKey);
    EXPECT_EQ(settings.validate(), "");

    // A key of one's own goes with the local service too.
    settings = Settings::load(std::nullopt, kFlagKey);
    EXPECT_EQ(settings.serviceHost, "127.0.0.1:8080");
    EXPECT_EQ(settings.apiKey, kFlagKey);

    // Another service never gets the local key.
    settings = Settings::load("other.example");
    EXPECT_EQ(settings.apiKey, "");
    EXPECT_NE(settings.validate().find("no API key"), std::string::npos);
}

TEST_F(SettingsTest, TheLocalKeyIsTheFirstLineThatHoldsAKeyAsForTheService) {
    // Both lines before the key are of the wrong length, 16 and 8 characters, and are passed over
    // without a fault.
    writeLocalKeys(std::string("not a key at all\nshortKEY\n") + kLocalKey + "\n");
    const Settings settings = Settings::load();
    EXPECT_EQ(settings.apiKey, kLocalKey);
    EXPECT_EQ(settings.validate(), "");
}

TEST_F(SettingsTest, SettingsFilesThatAreNoSmallRegularFilesAreNamedAndNeverBlock) {
    std::filesystem::create_directories(Settings::configFile().parent_path());
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a plain open
    // would hang the test.
    ASSERT_EQ(mkfifo(Settings::configFile().c_str(), 0600), 0);
    std::string message = Settings::load().validate();
    EXPECT_NE(message.find(Settings::configFile().string() + ": is not a regular file"), std::string::npos) << message;
    std::filesystem::remove(Settings::configFile());
    // The file holds one long comment, which would be valid if it were read; only the limit of
    // 65536 bytes can cause the message.
    writeConfig(std::string(100000, '#'));
    message = Settings::load().validate();
    EXPECT_NE(message.find("is larger than 65536 bytes"), std::string::npos) << message;
    std::filesystem::remove(Settings::configFile());

    std::filesystem::create_directories(Settings::localServiceKeyFile().parent_path());
    // Reading /dev/zero never reaches an end, so this would not return without a check of file
    // type or size. The reason is not passed on for key files, and only the empty key shows.
    std::filesystem::create_symlink("/dev/zero", Settings::localServiceKeyFile());
    EXPECT_EQ(Settings::load().apiKey, "");
}

TEST_F(SettingsTest, WithoutTheLocalKeyFileTheMessageSaysWhereItWillBe) {
    // With no files at all, load() falls back on the local service and records its key file as the
    // source, which is what brings in the hint.
    const std::string message = Settings::load().validate();
    EXPECT_NE(message.find("no API key"), std::string::npos) << message;
    EXPECT_NE(message.find(Settings::localServiceKeyFile().string()), std::string::npos) << message;
    EXPECT_NE(message.find("kestrel serve"), std::string::npos) << message;
}

TEST_F(SettingsTest, HostsMustBeHostAndOptionalPort) {
    for (const char* host : {"localhost", "127.0.0.1:8080", "svc.example.org", "a-b.example:1", "x:65535",
                             "[::1]", "[::1]:8080", "[2001:db8::7]:443", "EXAMPLE.COM"}) {
        EXPECT_TRUE(Settings::isHostPort(host)) << host;
        // The values follow the order of the fields: host, key, their two sources and the config
        // problem. answerWhileRecording keeps its default.
        Settings settings{host, kFlagKey, "--host", "--api-key", {}};
        EXPECT_EQ(settings.validate(), "") << host;
    }
    // Some of these fail in just one place: "host:+80" on the sign, which strtol would accept,
    // "1.2.3" as an incomplete IPv4 address and "ho_st" on the underscore.
    for (const char* host : {"", "host:", "host:0", "host:65536", "host:80a", "host:+80", "::1", "[::1", "[::1]x",
                             "[zz::1]", "http://host", "host/path", "host?x=1", "user@host", "a b", "host:80/",
                             "-host", "host-", "a..b", "256.1.1.1", "1.2.3", "host\r\nX-Injected: 1", "ho_st",
                             "host:8080:1", "ex#ample"}) {
        EXPECT_FALSE(Settings::isHostPort(host)) << host;
        const Settings settings{host, kFlagKey, "--host", "--api-key", {}};
        const std::string message = settings.validate();
        EXPECT_FALSE(message.empty()) << host;
        // The host with "\r\n" in it is quoted in the message, where both characters must have
        // become '?'.
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    }
    // 254 characters are one too many for a whole name, and 64 one too many for a single label.
    EXPECT_FALSE(Settings::isHostPort(std::string(254, 'a')));
    EXPECT_FALSE(Settings::isHostPort(std::string(64, 'a') + ".example"));
}

TEST_F(SettingsTest, KeysMustBeSeventeenUpperCaseLettersAndDigitsAndAreNeverQuoted) {
    EXPECT_TRUE(Settings::isApiKey("ABCDEFGHIJ0123456"));
    // The first two are one character short and one too long. The last is exactly 17 bytes in
    // UTF-8, where the "Ä" takes two, so only the check of each character refuses it.
    for (const char* key : {"ABCDEFGHIJ012345", "ABCDEFGHIJ01234567", "abcdefghij0123456", "ABCDEFGHIJ012345-",
                                  "ABCDEFGHIJ 012345", "ABCDEFGHIJ012345\n", "ÄBCDEFGHIJ012345"}) {
        EXPECT_FALSE(Settings::isApiKey(key)) << key;
        const Settings settings{"svc.example", key, "--host", "KESTREL_API_KEY", {}};
        const std::string message = settings.validate();
        EXPECT_NE(message.find("KESTREL_API_KEY"), std::string::npos) << message;
        EXPECT_EQ(message.find(key), std::string::npos) << message;
    }
}

TEST_F(SettingsTest, SavingWritesBothValuesAndKeepsTheRestOfTheFile) {
    EXPECT_EQ(Settings::saveToConfigFile("127.0.0.1:9000", kFileKey), "");  // no file yet
    EXPECT_EQ(Settings::load().serviceHost, "127.0.0.1:9000");
    EXPECT_EQ(Settings::load().apiKey, kFileKey);
    // Masked to the permission bits and compared for equality, so any right for group or others
    // fails the test, as does a missing one for the owner.
    EXPECT_EQ(std::filesystem::status(Settings::configFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The old file has a trailing comment on the host and two apiKey lines. The expected text
    // keeps the first comment and the blank line, loses the trailing comment and holds one apiKey
    // line, in the place of the first.
    writeConfig("# my service\nserviceHost = old.example:80  # the old one\n\napiKey=OLD\napiKey = OLDER\n");
    EXPECT_EQ(Settings::saveToConfigFile("new.example:8080", kFlagKey), "");
    std::ifstream file(Settings::configFile());
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(text, "# my service\nserviceHost = new.example:8080\n\napiKey = " + std::string(kFlagKey) + "\n");
    EXPECT_EQ(Settings::configFileValues(), std::make_pair(std::string("new.example:8080"), std::string(kFlagKey)));

    // Three saves in a row: true adds the line, no value leaves it alone and false removes it.
    // Each is read back through load(), so writer and reader must agree.
    EXPECT_EQ(Settings::saveToConfigFile("new.example:8080", kFlagKey, true), "");
    EXPECT_TRUE(Settings::load().answerWhileRecording);
    EXPECT_EQ(Settings::saveToConfigFile("new.example:8080", kFlagKey), "");
    EXPECT_TRUE(Settings::load().answerWhileRecording) << "kept when not given";
    EXPECT_EQ(Settings::saveToConfigFile("new.example:8080", kFlagKey, false), "");
    EXPECT_FALSE(Settings::load().answerWhileRecording);

    // An empty value drops the setting: the defaults apply again.
    EXPECT_EQ(Settings::saveToConfigFile("", ""), "");
    EXPECT_EQ(Settings::configFileValues(), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(Settings::load().serviceHost, Settings::kLocalServiceHost);
    // Position 0 means that the message starts with these words: a config file left with only a
    // comment and a blank line is no fault, or its path would come first.
    EXPECT_EQ(Settings::load().validate().find("no API key"), 0u);
}

}  // namespace
}  // namespace kestrel
