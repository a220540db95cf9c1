/*
 * Opens a path, checks through the open descriptor what kind of file it is and how large, then
 * gathers its bytes until end of file. A failure after the open leaves the result empty and falls
 * through to the one close at the end.
 */
#include "platform/SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel {

std::optional<std::string> SmallFile::read(const std::filesystem::path& path, size_t maxBytes, std::string& problem,
                                           bool* missing) {
    if (missing) *missing = false;
    // Without O_NONBLOCK opening a FIFO waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // ENOENT also covers a missing folder on the way and a dangling link. Both count as
        // missing.
        if (missing) *missing = errno == ENOENT;
        problem = std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    // Asking the descriptor, not the path, ties the answer to the very file that is read below,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "is not a regular file";
    } else if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        problem = "is larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        text.emplace();
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                problem = std::strerror(errno);
                text.reset();
                break;
            }
            if (got == 0) break;
            // The file may grow while it is read.
            if (text->size() + static_cast<size_t>(got) > maxBytes) {
                // With a cap of 10000, a first read of 8192 bytes leaves room for 1808 more: a
                // file of exactly 10000 passes, one of 10001 fails.
                problem = "is larger than " + std::to_string(maxBytes) + " bytes";
                text.reset();
                break;
            }
            text->append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace kestrel
