/*
 * Turns audio into code strings and prints them as JSON lines on standard output, with errors
 * taking the same form. With --raw, one stream of PCM is read whole, checked against the start
 * offset and coded in one go. Otherwise each file is a job for the parallel runner, which fills a
 * result slot that a second callback prints and empties. Refused usage ends with status 2, while a
 * failed read, decode or coding ends with status 1. Standard input must be copied before the jobs
 * start, because those jobs open the copy by its path.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/AudioFileDecoder.h"
#include "app/ParallelRunner.h"
#include "cli/Command.h"
#include "cli/ProgressBar.h"
#include "codegen/CodeGenerator.h"
#include "codegen/StreamingCodeGenerator.h"
#include "platform/MonoFileDecoder.h"
#include "platform/StandardInputFile.h"

namespace kestrel::cli {
namespace {

// The parser fills these fields, and the defaults stand for options not given. A start offset of 0
// therefore cannot be told from a missing one, and jobs at 0 leaves the number to the runner.
struct CodegenOptions {
    bool raw = false;
    int startOffset = 0;
    bool full = false;
    unsigned jobs = 0;
    std::vector<std::string> files;
};

// Errors go to standard output, not standard error, so that a reader of the JSON lines finds them
// in the same stream.
void printError(const std::string& message) {
    std::cout << nlohmann::json{{"error", message}}.dump() << std::endl;
}

// Reads raw little-endian 32-bit float PCM. Reading ends one sample past the code
// generator's limit, so that the generator refuses it with its own message and endless
// input ends.
bool readRawPcm(const std::string& path, std::vector<float>& samples, unsigned long long& count,
                std::string& error) {
    // This check comes before fopen because opening a FIFO for reading blocks until a writer
    // appears. A path that does not exist passes it and gets its message from fopen.
    if (path != "-") {
        std::error_code kind;
        if (std::filesystem::exists(path, kind) && !std::filesystem::is_regular_file(path, kind)) {
            error = path + " is not a regular file (a folder, FIFO, device or socket)";
            return false;
        }
    }
    FILE* stream = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!stream) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    constexpr size_t kChunk = 1 << 16;
    unsigned char bytes[kChunk * 4];
    // Up to three bytes of an unfinished sample are carried to the next read. With 10 bytes
    // available, two samples are decoded and the last 2 bytes move to the front, where the next
    // fread appends after them. Bytes still left over when input ends are dropped.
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
                // Putting the word together by shifts gives the same value whatever the byte order
                // of the machine, and memcpy then takes its bits as a float without breaking the
                // aliasing rules.
                const uint32_t word = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                      static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
                std::memcpy(&samples[old + i], &word, 4);
            }
        } else {
            // Past the limit only the count matters, so the memory is given back. The caller then
            // sees a count above the limit and an empty vector.
            samples.clear();
            samples.shrink_to_fit();
        }
        carry = available - 4 * whole;
        std::memmove(bytes, bytes + 4 * whole, carry);
        // A short read does not end the loop, since a pipe may deliver more later; only a read of
        // zero bytes does.
        if (got == 0 || count > CodeGenerator::kMaxSamples) break;
    }
    // The error flag has to be read before fclose, after which the stream may not be touched.
    // Standard input was not opened here and stays open.
    const bool failed = std::ferror(stream) != 0;
    if (stream != stdin) std::fclose(stream);
    if (failed) {
        error = "read error on " + path;
        return false;
    }
    return true;
}

// Code times are five hexadecimal digits of about 23 ms: the offset and the audio
// together must stay below this.
constexpr double kLastCodeSecond = 0xFFFFF * 23.0 / 1000.0;

// Returns an empty string when the offset fits. The sum is made in double, so a huge offset cannot
// overflow, and one second is kept as a margin. The limit is 24117.225 s: with no audio, 24116
// passes (24117 in the sum) and 24117 is refused (24118).
std::string offsetProblem(int startOffset, double audioSeconds) {
    if (startOffset < 0) return "--start-offset " + std::to_string(startOffset) + " is negative";
    if (startOffset + audioSeconds + 1.0 > kLastCodeSecond) {
        return "--start-offset " + std::to_string(startOffset) + " puts code times past what the code format holds: " +
               "the offset and the audio must stay below " + std::to_string(static_cast<int>(kLastCodeSecond)) +
               " seconds";
    }
    return {};
}

int runRaw(const CodegenOptions& options) {
    if (options.files.size() != 1) {
        printError("--raw takes exactly one FILE (or - for standard input)");
        return 2;
    }
    // With zero seconds of audio this refuses hopeless offsets before any input is read. The
    // length is known only after reading, so the check is made again below.
    if (const std::string problem = offsetProblem(options.startOffset, 0); !problem.empty()) {
        printError(problem);
        return 2;
    }
    std::vector<float> samples;
    unsigned long long count = 0;
    std::string error;
    if (!readRawPcm(options.files[0], samples, count, error)) {
        printError(error);
        return 1;
    }
    // The length in seconds is the count over 11025. Input beyond the generator's limit skips this
    // check, so that the message is about its size and not its offset.
    if (const std::string problem = offsetProblem(options.startOffset, static_cast<double>(count) / 11025.0);
        !problem.empty() && count <= CodeGenerator::kMaxSamples) {
        printError(problem);
        return 2;
    }
    try {
        // An oversized count is cut to one past the limit, which also makes it fit an unsigned
        // int. The vector is empty in that case, so the generator has to refuse the number before
        // it reads any data.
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

// More than one second of audio, as for the first 30 seconds.
constexpr size_t kFewestSamplesForCodegen = 11026;

// The whole file through the same decoder and the same rules as its first 30 seconds,
// its codes made as it is decoded so that a long file is never held whole.
FileCodegen codegenForWholeFile(const std::string& path) {
    FileCodegen result;
    const std::unique_ptr<MonoFileReader> reader = MonoFileReader::open(path, CodeGenerator::kMaxSamples, &result.error);
    if (!reader) return result;
    StreamingCodeGenerator generator;
    std::vector<float> piece(kClientReadChunkFloats);
    size_t samples = 0;
    try {
        // Starting got at 1 only lets the loop begin; a read that yields 0 samples ends it. A read
        // that fails returns with the reader's message already in the result.
        for (size_t got = 1; got > 0;) {
            if (!reader->read(piece.data(), piece.size(), got, &result.error)) return result;
            if (got > 0) generator.push(piece.data(), got);
            samples += got;
        }
        result.samples = static_cast<unsigned>(samples);
        // The sample count is set before this return. A file of exactly 11025 samples thus reports
        // its length with an empty code and no error, and does not make the run fail.
        if (samples < kFewestSamplesForCodegen) return result;
        // The code string is asked for only after finish, once all pieces have been pushed.
        generator.finish();
        result.code = generator.getCodeString();
        result.numCodes = generator.getNumCodes();
    } catch (const std::exception& failure) {
        result.error = std::string("code generator failed: ") + failure.what();
    }
    return result;
}

// The ordered JSON type keeps the keys as written here, file first, where the plain type would
// sort them by name.
nlohmann::ordered_json fileLine(const std::string& file, const FileCodegen& result) {
    if (!result.error.empty()) return {{"file", file}, {"error", result.error}};
    return {{"file", file},
            {"code", result.code},
            {"codes", result.numCodes},
            {"samples", result.samples},
            {"version", CodeGenerator::kVersion}};
}

int runFiles(const CodegenOptions& options) {
    if (options.startOffset != 0) {
        printError("--start-offset applies to --raw only; audio files always start at 0");
        return 2;
    }
    size_t stdinUses = 0;
    for (const std::string& file : options.files) stdinUses += file == "-";
    if (stdinUses > 1) {
        printError("standard input (-) can be given once only");
        return 2;
    }
    // The decoder recognises a file by reading it from several places: standard input is
    // copied, as much of it as the job needs.
    StandardInputFile stdinCopy;
    std::string stdinError;
    // A failed copy does not stop the run: it becomes the error of the - entry, and the other
    // files are still coded. Past the size limit, --full makes the copy fail, while the default
    // just stops copying.
    const bool stdinReady =
        stdinUses == 0 || (options.full ? stdinCopy.make(StandardInputFile::kWholeBytes, StandardInputFile::Past::Fail,
                                                         stdinError)
                                        : stdinCopy.make(StandardInputFile::kOpeningBytes,
                                                         StandardInputFile::Past::Stop, stdinError));

    const size_t count = options.files.size();
    // Sized once before the jobs start, so that each job can write its own slot without a lock and
    // without the vector moving.
    std::vector<FileCodegen> results(count);
    bool anyFailed = false;
    ProgressBar bar(count, "codegen");
    ParallelRunner runner(options.jobs);
    runner.run(
        count,
        [&](size_t i) {
            const std::string& file = options.files[i];
            if (file == "-" && !stdinReady) {
                results[i].error = stdinError;
            } else {
                const std::string& path = file == "-" ? stdinCopy.path() : file;
                results[i] = options.full ? codegenForWholeFile(path) : codegenForFileWithDetails(path);
            }
            bar.advance();
        },
        [&](size_t i) {
            // This callback changes anyFailed and prints without a lock, so it relies on being
            // called for one index at a time, and in index order for the lines to match the
            // arguments.
            anyFailed = anyFailed || !results[i].error.empty();
            bar.printAbove(stdout, fileLine(options.files[i], results[i]).dump());
            // The code string is released once printed, so that results do not pile up over a long
            // list of files.
            results[i] = FileCodegen{};
        });
    bar.finish();
    return anyFailed ? 1 : 0;
}

}  // namespace

Command addCodegenCommand(CLI::App& app) {
    // The parser holds only references to these fields. The copy of the pointer in run keeps them
    // alive after this function returns, so the command must be kept until parsing and running are
    // over.
    auto options = std::make_shared<CodegenOptions>();
    Command command;
    command.parser = app.add_subcommand(
        "codegen",
        "Print the fingerprint code string of audio as JSON: for audio files, one line per file in the\n"
        "order given, made from its first 30 seconds (the whole file with --full)");
    command.parser->add_flag("--raw", options->raw,
                             "FILE holds raw little-endian 32-bit float PCM, mono, 11025 samples per second");
    command.parser->add_option("--start-offset", options->startOffset,
                               "Seconds added to every code time (with --raw)");
    command.parser->add_flag("--full", options->full,
                             "Fingerprint each audio file whole (up to about 101 minutes), not its first 30 s");
    command.parser->add_option("-j,--jobs", options->jobs, "Files fingerprinted at once (default: one per core)")
        ->check(CLI::NonNegativeNumber);
    command.parser->add_option("FILE", options->files, "Input file; - reads standard input")->required();
    command.run = [options] {
        if (options->raw) {
            if (options->full) {
                printError("--full applies to audio files, not to --raw");
                return 2;
            }
            return runRaw(*options);
        }
        return runFiles(*options);
    };
    return command;
}

}  // namespace kestrel::cli
