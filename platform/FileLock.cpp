/*
 * Takes a blocking exclusive flock on a file and lets it go when the object dies.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel {

FileLock::FileLock(const std::filesystem::path& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a read-only file or folder
    if (fd < 0) return;
    // A signal can interrupt the wait, so EINTR tries again; another error leaves held() false.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            fd = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
}

}  // namespace kestrel
