/*
 * Writes small settings files to a temporary folder and checks what ServeConfig::read returns or
 * which error it throws. The failing cases compare parts of the message, because the line number
 * and the reason are what a user has to go by.
 */
#include "service/ServeConfig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/Fixtures.h"

namespace kestrel {
namespace {

// The order matters: the unknown-setting message below lists the names in it.
const std::vector<std::string> kNames = {"listen", "catalog", "key-file"};

TEST(ServeConfig, ReadsNamesAndValuesSkippingCommentsAndBlankLines) {
    test::TempDir dir;
    const auto path = dir / "serve.conf";
    // The temporary stream closes at the end of the statement, so the text is on disk before read
    // opens it. The '#' inside the catalog path must survive, while the one after a tab starts a
    // comment.
    std::ofstream(path) << "# the system service\n\n  listen = 0.0.0.0:8080  \r\n"
                           "catalog=/var/lib/kestrel/my #1 catalog.sqlite\n\t# key-file = /nowhere\n";
    const auto values = ServeConfig::read(path, kNames);
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"listen", "0.0.0.0:8080"},
                                                          {"catalog", "/var/lib/kestrel/my #1 catalog.sqlite"}}));
}

TEST(ServeConfig, RefusesAFileItCannotTrustNamingTheLine) {
    test::TempDir dir;
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"listen 127.0.0.1:8080\n", "line 1 is not \"name = value\""},
        {"# ok\nport = 8080\n", "line 2: unknown setting \"port\" (known: listen, catalog, key-file)"},
        {"catalog =\n", "line 1: catalog has no value"},
        {"listen = a:1\nlisten = b:2\n", "line 2: listen is set twice"},
        {"\x1b[2Jx = 1\n", "unknown setting \"?[2Jx\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir / "serve.conf";
        // Opening the stream truncates the file, so no case sees the text of the one before.
        std::ofstream(path) << c.text;
        try {
            ServeConfig::read(path, kNames);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(ServeConfig::read(dir / "missing.conf", kNames), std::runtime_error);
    EXPECT_THROW(ServeConfig::read(dir.path(), kNames), std::runtime_error);  // a folder
    // Passes only if the read is refused or bounded; reading to the end would hang the test.
    EXPECT_THROW(ServeConfig::read("/dev/zero", kNames), std::runtime_error);  // never ends
}

}  // namespace
}  // namespace kestrel
