#pragma once
// An audio file on disk becomes a code string: its first 30 seconds decoded to 11025 Hz
// stereo floats, mixed to mono and handed to the code generator.
#include <cstddef>
#include <string>
#include <vector>

// Callers that code a file often decode it whole too, mixed exactly the same way.
#include "platform/MonoFileDecoder.h"

namespace kestrel {

// The code string of the file's first 30 seconds; the empty string on every failure
// (each logged) and for 11,025 samples or fewer.
std::string codegenForFile(const std::string& path);

// codegenForFile with what a front wants to show besides the code string. `code` is
// exactly what codegenForFile returns.
struct FileCodegen {
    std::string code;
    int numCodes = 0;
    unsigned samples = 0;  // mono samples handed to the code generator (or read, when too few)
    int startOffset = 0;   // seconds of the file before them
    std::string error;     // empty unless the file could not be turned into a code
};
FileCodegen codegenForFileWithDetails(const std::string& path);

// The code string of the file's last 30 seconds, from a whole second on that is its
// start offset; exactly codegenForFileWithDetails for a file no longer than 30 s.
FileCodegen codegenForFileEnd(const std::string& path);

}  // namespace kestrel
