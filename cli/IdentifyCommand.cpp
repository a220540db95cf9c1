/*
 * Names the song in one audio file or in standard input. Parsing fills a shared options struct;
 * the run step then works out and checks the settings, settles on a path that can be seeked, makes
 * the fingerprint code and asks the service. A problem found before the query gives one line on
 * standard error and the error status, and from there on the answer printer decides the output and
 * the status.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/AudioFileDecoder.h"
#include "app/IdentifyQuery.h"
#include "app/Settings.h"
#include "cli/AnswerPrinter.h"
#include "cli/Command.h"
#include "cli/ServiceOptions.h"
#include "platform/StandardInputFile.h"
#include "platform/TerminalText.h"

namespace kestrel::cli {
namespace {

constexpr int kExitError = AnswerPrinter::kExitError;

struct IdentifyOptions {
    ServiceOptions service;
    std::string file;
};

int fail(const std::string& message) {
    std::cerr << "kestrel identify: " << message << "\n";
    return kExitError;
}

int run(const IdentifyOptions& options) {
    const Settings settings = options.service.settings();
    // Checked before the input is touched, so bad settings are reported without waiting for
    // standard input.
    if (const std::string problem = settings.validate(); !problem.empty()) return fail(problem);

    // The decoder seeks, so standard input is copied: only as much as 30 seconds need.
    StandardInputFile stdinCopy;
    std::string path = options.file;
    // A file that is really named "-" can still be given as "./-".
    if (path == "-") {
        std::string error;
        if (!stdinCopy.make(StandardInputFile::kOpeningBytes, StandardInputFile::Past::Stop, error)) return fail(error);
        // The copy is declared outside this branch so that it lives until the song has been
        // identified.
        path = stdinCopy.path();
    } else {
        // This form is for messages alone; the file is looked up and read by the path as given.
        const std::string shown = TerminalText::safe(path);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return fail("cannot read " + shown + ": " + std::strerror(errno));
        if (S_ISDIR(info.st_mode)) return fail(shown + " is a folder, not an audio file");
        // stat looks without opening: opening a FIFO could block, and a device such as /dev/zero
        // has no end. It follows links, so a link to a regular file passes.
        if (!S_ISREG(info.st_mode)) return fail(shown + " is not a regular file (a FIFO, device or socket)");
        if (access(path.c_str(), R_OK) != 0) return fail("cannot read " + shown + ": " + std::strerror(errno));
    }

    const IdentifyAnswer answer = identifySong(codegenForFile(path), settings);
    return AnswerPrinter::print(answer, options.service.json, "identify");
}

}  // namespace

Command addIdentifyCommand(CLI::App& app) {
    // The parser writes into this struct through references, after this function has returned. The
    // copy of the pointer held by `run` keeps it alive until then.
    auto options = std::make_shared<IdentifyOptions>();
    Command command;
    command.parser = app.add_subcommand(
        "identify", "Name the song in an audio file: fingerprint its first 30 seconds and ask the service");
    options->service.addTo(*command.parser);
    command.parser->add_option("FILE", options->file, "Audio file (WAV, AIFF, CAF, MP3, M4A, FLAC, Ogg); - reads standard input")
        ->required();
    command.parser->footer(
        std::string("Settings come from $XDG_CONFIG_HOME/kestrel/kestrel.conf (default ~/.config/kestrel/kestrel.conf;") +
        " lines \"serviceHost = host[:port]\" and \"apiKey = KEY\"), then KESTREL_SERVICE_HOST and "
        "KESTREL_API_KEY, then --host and --api-key. With no host set anywhere, the local service (kestrel serve) "
        "and the first key of $XDG_DATA_HOME/kestrel/service/api-keys are used.\n"
        "The last line of standard output is \"Artist - Title\", \"no match\" or \"some error\"; the log goes to "
        "standard error.\nExit status: 0 a song, 1 no match, 2 some error or bad settings.");
    command.run = [options] { return run(*options); };
    return command;
}

}  // namespace kestrel::cli
