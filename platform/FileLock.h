#pragma once
// An exclusive lock on a file between processes (flock), held for the object's life: for
// a short step that two processes must not take at once, such as setting up a new
// database file. Independent of the record locks a database library takes on the file.
#include <filesystem>

namespace kestrel {

class FileLock {
public:
    // Opens the file (making it when missing and the folder allows) and waits for the
    // lock. When the file can be neither opened nor made, nothing is locked: the step that
    // follows meets the same problem and reports it.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

}  // namespace kestrel
