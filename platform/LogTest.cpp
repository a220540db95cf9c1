// Which standard error is the journal's: JOURNAL_STREAM against the stream itself.
#include "platform/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/Fixtures.h"

namespace kestrel {
namespace {

// Writes the identity of an open file in the "device:inode" form that Log::isJournalStream parses.
std::string deviceAndInode(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Asks isJournalStream directly with its own descriptors, because the logger looks at its real
// standard error only once per process.
TEST(Log, KnowsTheJournalStreamOnlyByItsDeviceAndInode) {
    test::TempDir dir;
    const int journal = ::open((dir.path() / "journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Both files lie in the same directory and are open together, so they normally share a device
    // and differ only in the inode.
    const int other = ::open((dir.path() / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(journal, 0);
    ASSERT_GE(other, 0);
    const std::string named = deviceAndInode(journal);
    const std::string trailing = named + "x";
    // The rows point into `named` and `trailing`, which therefore have to stay alive and unchanged
    // through the loop.
    const struct {
        const char* value;  // nullptr: not set
        int fd;
        bool expected;
    } cases[] = {
        {named.c_str(), journal, true},
        {named.c_str(), other, false},  // a service whose standard error was redirected
        {nullptr, journal, false},
        {"", journal, false},
        {"12", journal, false},
        {trailing.c_str(), journal, false},
        {"nonsense:here", journal, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The 1 makes setenv replace the value left by the row before; without it later rows would
        // still see the first one.
        if (c.value) ::setenv("JOURNAL_STREAM", c.value, 1);
        else ::unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(Log::isJournalStream(c.fd), c.expected);
    }
    ::unsetenv("JOURNAL_STREAM");
    ::close(journal);
    ::close(other);
}

}  // namespace
}  // namespace kestrel
