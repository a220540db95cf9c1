#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/AudioFileDecoder.h"
#include "app/IdentifyQuery.h"
#include "app/MicrophoneInput.h"
#include "app/Settings.h"
#include "cli/AnswerPrinter.h"
#include "cli/Command.h"
#include "cli/ServiceOptions.h"
#include "platform/Folders.h"

namespace kestrel::cli {
namespace {

constexpr int kExitError = AnswerPrinter::kExitError;
constexpr double kDefaultSeconds = 10.0;
constexpr double kMostSeconds = 24 * 3600.0;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kMeterWidth = 20;
constexpr double kMeterFloorDb = -60.0;

struct ListenOptions {
    double seconds = kDefaultSeconds;
    ServiceOptions service;
};

volatile sig_atomic_t stopAsked = 0;

void askStop(int) { stopAsked = 1; }

// Ctrl-C (or a termination request) during the recording ends the recording early, and
// the identification goes on with what was recorded. Afterwards the usual meaning returns.
class RecordingInterrupts {
public:
    RecordingInterrupts() {
        stopAsked = 0;
        struct sigaction action {};
        action.sa_handler = askStop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &savedInterrupt);
        sigaction(SIGTERM, &action, &savedTerminate);
    }
    ~RecordingInterrupts() { restore(); }
    void restore() {
        if (restored) return;
        sigaction(SIGINT, &savedInterrupt, nullptr);
        sigaction(SIGTERM, &savedTerminate, nullptr);
        restored = true;
    }
    bool asked() const { return stopAsked != 0; }

private:
    struct sigaction savedInterrupt {};
    struct sigaction savedTerminate {};
    bool restored = false;
};

// "  recording  7 s left  [##########          ]" on the terminal, redrawn in place.
class RecordingDisplay {
public:
    RecordingDisplay() : shown(isatty(STDERR_FILENO) == 1) {}
    ~RecordingDisplay() { clear(); }

    void draw(double secondsLeft, float level) {
        if (!shown) return;
        const double db = level > 0 ? 20.0 * std::log10(level) : kMeterFloorDb;
        const int filled =
            static_cast<int>(std::lround(std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0, 1.0) * kMeterWidth));
        const std::string meter = std::string(size_t(filled), '#') + std::string(size_t(kMeterWidth - filled), ' ');
        std::fprintf(stderr, "\r\033[Krecording  %3.0f s left  [%s]", std::ceil(std::max(0.0, secondsLeft)),
                     meter.c_str());
        std::fflush(stderr);
        drawn = true;
    }
    void clear() {
        if (!drawn) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn = false;
    }

private:
    bool shown;
    bool drawn = false;
};

void recordFor(MicrophoneInput& microphone, double seconds) {
    using Clock = std::chrono::steady_clock;
    RecordingInterrupts interrupts;
    RecordingDisplay display;
    microphone.startRecording();
    if (!microphone.isRecording()) {
        std::cerr << "kestrel listen: the recording did not start (see the log line above)\n";
    } else {
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto nextDraw = start;
        while (!interrupts.asked()) {
            const auto now = Clock::now();
            if (now >= end) break;
            if (now >= nextDraw) {
                display.draw(std::chrono::duration<double>(end - now).count(), microphone.inputLevel());
                nextDraw = now + kRedraw;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(kTick, end - now));
        }
        display.clear();
    }
    microphone.stopRecording();
    interrupts.restore();
}

int run(const ListenOptions& options) {
    const Settings settings = options.service.settings();
    if (const std::string problem = settings.validate(); !problem.empty()) {
        std::cerr << "kestrel listen: " << problem << "\n";
        return kExitError;
    }

    MicrophoneInput microphone;
    recordFor(microphone, options.seconds);
    const std::string recording = (Folders::documents() / "output.caf").string();
    const IdentifyAnswer answer = identifySong(codegenForFile(recording), settings);

    return AnswerPrinter::print(answer, options.service.json, "listen");
}

}  // namespace

Command addListenCommand(CLI::App& app) {
    auto options = std::make_shared<ListenOptions>();
    Command command;
    command.parser = app.add_subcommand(
        "listen", "Name the music the microphone hears: record it into output.caf, then ask the service");
    command.parser->add_option("-s,--seconds", options->seconds, "How long to record (default 10; Ctrl-C stops early)")
        ->check(CLI::Range(0.0, kMostSeconds))
        ->check(CLI::PositiveNumber);
    options->service.addTo(*command.parser);
    command.parser->footer(
        "Records ALSA's default capture device (PulseAudio or PipeWire where they run) into "
        "$XDG_DATA_HOME/kestrel/Documents/output.caf, replacing the last recording, and identifies its first 30 "
        "seconds. On a terminal it shows the seconds left and the input level. Settings as for kestrel identify.\n"
        "The last line of standard output is \"Artist - Title\", \"no match\" or \"some error\"; the log goes to "
        "standard error.\nExit status: 0 a song, 1 no match, 2 some error or bad settings.");
    command.run = [options] { return run(*options); };
    return command;
}

}  // namespace kestrel::cli
