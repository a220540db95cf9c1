#pragma once
// Standard input as a file of its own, for readers that need to seek. The copy has no
// name from the start (it lives as /proc/self/fd/N), so it goes with the process
// however that ends, a signal included; and only so much is read, so that endless input
// ends too.
#include <cstddef>
#include <string>

namespace kestrel {

class StandardInputFile {
public:
    StandardInputFile() = default;
    ~StandardInputFile();
    StandardInputFile(const StandardInputFile&) = delete;
    StandardInputFile& operator=(const StandardInputFile&) = delete;

    // The first 30 seconds of any audio file lie well within this, whatever its format.
    static constexpr size_t kOpeningBytes = size_t{128} << 20;
    // A whole song up to the code generator's 101 minutes, as CD-quality WAV too.
    static constexpr size_t kWholeBytes = size_t{1280} << 20;

    // What to do with input past the cap: stop there (the reader needs only the start),
    // or fail.
    enum class Past { Stop, Fail };
    // Copies standard input, at most maxBytes of it; false with a message for the user
    // when it cannot.
    bool make(size_t maxBytes, Past past, std::string& error);
    // The copy's path while the object lives.
    const std::string& path() const { return copyPath; }

private:
    int fd = -1;
    std::string copyPath;
};

}  // namespace kestrel
