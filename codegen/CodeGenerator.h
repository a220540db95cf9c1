#pragma once
// The one entry point of the code generator: PCM in (mono, 32-bit float, 11025 Hz),
// the code string of format 4.11 out.
#include <string>
#include <vector>

#include "codegen/Fingerprint.h"

namespace kestrel {

class CodeGenerator {
public:
    static constexpr unsigned int kMaxSamples = 66977792;  // about 101 minutes
    static constexpr const char* kVersion = "4.11";

    // Throws std::runtime_error("File was too big\n") above kMaxSamples, boost's
    // bad_size for 1 to 3 subband frames and std::invalid_argument below 135 samples.
    CodeGenerator(const float* pcm, unsigned int numSamples, int startOffset);

    std::string getCodeString() const { return _CodeString; }
    int getNumCodes() const { return _NumCodes; }

    // Code text (hex times, then hex codes), zlib, URL-safe base64; empty below 3 records.
    static std::string EncodeCodes(std::vector<FPCode> codes);
    static std::string Compress(const std::string& text);

private:
    std::string _CodeString;
    int _NumCodes;
};

}  // namespace kestrel
