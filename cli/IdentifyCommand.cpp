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

// Standard input is copied to a private temporary file: the decoder needs to seek.
class StdinCopy {
public:
    ~StdinCopy() {
        if (!path.empty()) unlink(path.c_str());
    }
    std::string make(std::string& error) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-stdin-XXXXXX").string();
        const int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            error = std::string("cannot make a temporary file: ") + std::strerror(errno);
            return {};
        }
        path = pattern;
        char buffer[1 << 16];
        while (true) {
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                error = std::string("cannot read standard input: ") + std::strerror(errno);
                break;
            }
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = write(fd, buffer + written, static_cast<size_t>(got - written));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) {
                    error = std::string("cannot write the temporary file: ") + std::strerror(errno);
                    break;
                }
                written += put;
            }
            if (!error.empty()) break;
        }
        close(fd);
        return error.empty() ? path : std::string();
    }

private:
    std::string path;
};

int run(const IdentifyOptions& options) {
    const Settings settings = options.service.settings();
    if (const std::string problem = settings.validate(); !problem.empty()) return fail(problem);

    StdinCopy stdinCopy;
    std::string path = options.file;
    if (path == "-") {
        std::string error;
        path = stdinCopy.make(error);
        if (path.empty()) return fail(error);
    } else {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
        if (S_ISDIR(info.st_mode)) return fail(path + " is a folder, not an audio file");
        if (access(path.c_str(), R_OK) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
    }

    const IdentifyAnswer answer = identifySong(codegenForFile(path), settings);
    return AnswerPrinter::print(answer, options.service.json, "identify");
}

}  // namespace

Command addIdentifyCommand(CLI::App& app) {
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
