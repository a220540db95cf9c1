/*
 * Copies standard input into a temporary file that is unlinked as soon as it is open, and offers
 * it through its /proc path. The open descriptor keeps the data alive, so the path serves while
 * the object does. Opening that path gives a reader its own offset at the start, so the copy needs
 * no rewind.
 */
#include "platform/StandardInputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrel {

StandardInputFile::~StandardInputFile() {
    if (fd >= 0) ::close(fd);
}

bool StandardInputFile::make(size_t maxBytes, Past past, std::string& error) {
    std::error_code folderError;
    std::string pattern = (std::filesystem::temp_directory_path(folderError) / "kestrel-stdin-XXXXXX").string();
    if (folderError) pattern = "/tmp/kestrel-stdin-XXXXXX";
    // Replaces the X's in the pattern itself, so the unlink below gets the real name.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        error = std::string("cannot make a temporary file: ") + std::strerror(errno);
        return false;
    }
    ::unlink(pattern.c_str());
    copyPath = "/proc/self/fd/" + std::to_string(fd);
    size_t copied = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        // The piece that would cross the cap is dropped whole. With a cap of 100000 and two reads
        // of 65536 bytes, Stop leaves a copy of 65536.
        if (copied + static_cast<size_t>(got) > maxBytes) {
            if (past == Past::Stop) return true;
            error = "standard input holds more than " + std::to_string(maxBytes >> 20) +
                    " MiB, more than kestrel reads of it (name the file instead)";
            return false;
        }
        // A write may take part of the piece, so it goes on from where the last one ended.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(fd, buffer + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                error = std::string("cannot write the temporary file: ") + std::strerror(errno);
                return false;
            }
            written += put;
        }
        copied += static_cast<size_t>(got);
    }
}

}  // namespace kestrel
