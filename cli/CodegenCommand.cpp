#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "codegen/CodeGenerator.h"

namespace kestrel::cli {
namespace {

struct CodegenOptions {
    bool raw = false;
    int startOffset = 0;
    std::vector<std::string> files;
};

void printError(const std::string& message) {
    std::cout << nlohmann::json{{"error", message}}.dump() << std::endl;
}

// Reads raw little-endian 32-bit float PCM; a count past the code generator's limit is
// still counted, so that the generator refuses it with its own message.
bool readRawPcm(const std::string& path, std::vector<float>& samples, unsigned long long& count,
                std::string& error) {
    FILE* stream = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!stream) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    constexpr size_t kChunk = 1 << 16;
    unsigned char bytes[kChunk * 4];
    size_t carry = 0;
    count = 0;
    for (;;) {
        const size_t got = std::fread(bytes + carry, 1, sizeof bytes - carry, stream);
        const size_t available = carry + got;
        const size_t whole = available / 4;
        count += whole;
        if (count <= CodeGenerator::kMaxSamples) {
            const size_t old = samples.size();
            samples.resize(old + whole);
            for (size_t i = 0; i < whole; ++i) {
                const unsigned char* b = bytes + 4 * i;
                const uint32_t word = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                      static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
                std::memcpy(&samples[old + i], &word, 4);
            }
        } else {
            samples.clear();
            samples.shrink_to_fit();
        }
        carry = available - 4 * whole;
        std::memmove(bytes, bytes + 4 * whole, carry);
        if (got == 0) break;
    }
    const bool failed = std::ferror(stream) != 0;
    if (stream != stdin) std::fclose(stream);
    if (failed) {
        error = "read error on " + path;
        return false;
    }
    return true;
}

int runRaw(const CodegenOptions& options) {
    if (options.files.size() != 1) {
        printError("--raw takes exactly one FILE (or - for standard input)");
        return 2;
    }
    std::vector<float> samples;
    unsigned long long count = 0;
    std::string error;
    if (!readRawPcm(options.files[0], samples, count, error)) {
        printError(error);
        return 1;
    }
    try {
        const unsigned int numSamples =
            count > CodeGenerator::kMaxSamples ? CodeGenerator::kMaxSamples + 1 : static_cast<unsigned int>(count);
        const CodeGenerator generator(samples.data(), numSamples, options.startOffset);
        nlohmann::json result{{"code", generator.getCodeString()},
                              {"codes", generator.getNumCodes()},
                              {"samples", count},
                              {"start_offset", options.startOffset},
                              {"version", CodeGenerator::kVersion}};
        std::cout << result.dump() << std::endl;
        return 0;
    } catch (const std::exception& failure) {
        printError(failure.what());
        return 1;
    }
}

}  // namespace

Command addCodegenCommand(CLI::App& app) {
    auto options = std::make_shared<CodegenOptions>();
    Command command;
    command.parser = app.add_subcommand("codegen", "Print the fingerprint code string of audio as JSON");
    command.parser->add_flag("--raw", options->raw,
                             "FILE holds raw little-endian 32-bit float PCM, mono, 11025 samples per second");
    command.parser->add_option("--start-offset", options->startOffset,
                               "Seconds added to every code time (with --raw)");
    command.parser->add_option("FILE", options->files, "Input file; - reads standard input")->required();
    command.run = [options] { return runRaw(*options); };
    return command;
}

}  // namespace kestrel::cli
