/*
 * Records from the microphone and names the song heard. Normally an identifier is polled while the
 * recording runs, and the first final answer, the time limit or a signal ends it; with --once the
 * recording is finished first and asked about a single time. Both ways share one recording loop,
 * which takes over the signals and the meter line while it runs, and both read the same output
 * file. The stop flag is one variable for the whole process, so recordings must not overlap.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/AudioFileDecoder.h"
#include "app/IdentifyQuery.h"
#include "app/ListeningIdentifier.h"
#include "app/MicrophoneInput.h"
#include "app/Settings.h"
#include "cli/AnswerPrinter.h"
#include "cli/Command.h"
#include "cli/ServiceOptions.h"
#include "platform/Folders.h"

namespace kestrel::cli {
namespace {

constexpr int kExitError = AnswerPrinter::kExitError;
constexpr double kDefaultSeconds = 30.0;      // the longest it listens for an answer
constexpr double kDefaultOnceSeconds = 10.0;  // how long --once records
constexpr double kMostSeconds = 24 * 3600.0;
// How often the loop wakes, and so roughly how long a Ctrl-C or a found song can go unnoticed.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kMeterWidth = 20;
// A level at or below this draws an empty meter, and 0 dB draws a full one.
constexpr double kMeterFloorDb = -60.0;

struct ListenOptions {
    double seconds = kDefaultSeconds;
    // Tells a given -s from the default, because the default of 30 does not apply to --once, which
    // uses 10.
    bool secondsGiven = false;
    bool once = false;
    ServiceOptions service;
};

// The type that a signal handler is allowed to write; volatile makes the loop read it anew each
// time.
volatile sig_atomic_t stopAsked = 0;

void askStop(int) { stopAsked = 1; }

// Ctrl-C (or a termination request) during the recording ends the recording early, and
// the identification goes on with what was recorded. Afterwards the usual meaning returns.
class RecordingInterrupts {
public:
    RecordingInterrupts() {
        // Cleared before the handlers are installed: clearing it afterwards could wipe out a
        // signal that had just arrived.
        stopAsked = 0;
        struct sigaction action {};
        action.sa_handler = askStop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &savedInterrupt);
        sigaction(SIGTERM, &action, &savedTerminate);
    }
    ~RecordingInterrupts() { restore(); }
    // Called by record and again by the destructor, which covers leaving by an exception. The flag
    // makes the second call do nothing, so handlers installed in between are not overwritten.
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

// "recording   7 s left  [#####     ]" or "listening...   4 s heard  [#####     ]" on the
// terminal, redrawn in place.
class RecordingDisplay {
public:
    // When standard error goes to a file or pipe nothing is drawn, which keeps escape sequences
    // out of a saved log.
    RecordingDisplay() : shown(isatty(STDERR_FILENO) == 1) {}
    ~RecordingDisplay() { clear(); }

    void draw(const std::string& label, double seconds, const char* unit, float level) {
        if (!shown) return;
        // Zero has no logarithm, so silence is set to the floor.
        const double db = level > 0 ? 20.0 * std::log10(level) : kMeterFloorDb;
        // A level of 0.1 is -20 dB, which is 40 of the 60 dB above the floor: 0.667 * 20 = 13.3,
        // so 13 marks. The clamp keeps both string lengths below from going negative when the
        // level is above 1 or under the floor.
        const int filled =
            static_cast<int>(std::lround(std::clamp((db - kMeterFloorDb) / -kMeterFloorDb, 0.0, 1.0) * kMeterWidth));
        const std::string meter = std::string(size_t(filled), '#') + std::string(size_t(kMeterWidth - filled), ' ');
        // Goes back to the start of the line and erases it, so a shorter text leaves no remains of
        // a longer one.
        std::fprintf(stderr, "\r\033[K%s  %3.0f s %s  [%s]", label.c_str(), seconds, unit, meter.c_str());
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

// Records for `seconds`, until Ctrl-C, or until `enough` (asked every tick with the
// seconds recorded) says so, calling `beforeStop` last; the meter counts the seconds
// down, or up when `enough` is given.
void record(MicrophoneInput& microphone, double seconds, const std::function<bool(double)>& enough = {},
            const std::function<void()>& beforeStop = {}) {
    using Clock = std::chrono::steady_clock;
    // In place before the recording starts, so a Ctrl-C while the device is being opened already
    // means "stop recording" and does not end the program.
    RecordingInterrupts interrupts;
    RecordingDisplay display;
    microphone.startRecording();
    // startRecording gives no result here, so the state is asked for. After a failed start the
    // steps below the loop still run, beforeStop included.
    if (!microphone.isRecording()) {
        std::cerr << "kestrel listen: the recording did not start (see the log line above)\n";
    } else {
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto nextDraw = start;
        while (!interrupts.asked()) {
            const auto now = Clock::now();
            // Checked before `enough`, so that no further poll is made once the time is up.
            if (now >= end) break;
            const double recorded = std::chrono::duration<double>(now - start).count();
            if (enough && enough(recorded)) break;
            if (now >= nextDraw) {
                // Time left is rounded up and time heard is rounded down: 7.2 s left shows as 8,
                // and 4.9 s heard shows as 4.
                if (enough)
                    display.draw("listening...", std::floor(recorded), "heard", microphone.inputLevel());
                else
                    display.draw("recording", std::ceil(std::max(0.0, seconds - recorded)), "left",
                                 microphone.inputLevel());
                nextDraw = now + kRedraw;
            }
            // The last sleep is cut to the time that remains, so the recording does not run a
            // whole tick over. The check above makes sure that `end - now` is positive.
            std::this_thread::sleep_for(std::min<Clock::duration>(kTick, end - now));
        }
        display.clear();
    }
    // Comes before stopRecording, so that the identifier no longer reads the file when the
    // recorder finishes it.
    if (beforeStop) beforeStop();
    microphone.stopRecording();
    // From here on Ctrl-C ends the program again, so a slow answer from the service can be broken
    // off.
    interrupts.restore();
}

// record hands the microphone no path, so this must name the file that MicrophoneInput writes.
std::string recordingPath() { return (Folders::documents() / "output.caf").string(); }

// Asks with the recording so far all along and stops at the first song named; when
// none is, asks once more with the whole recording.
ListeningAnswer listenUntilSure(MicrophoneInput& microphone, double seconds, const Settings& settings) {
    ListeningIdentifier identifier(recordingPath(), settings);
    record(
        microphone, seconds,
        [&identifier](double recorded) {
            // Runs on the recording loop's own thread at every tick, so poll must return quickly:
            // while it runs, the meter stands still and a Ctrl-C is not noticed.
            identifier.poll(recorded);
            return identifier.final().has_value();
        },
        [&identifier] { identifier.stopReading(); });
    return identifier.finish();
}

int run(const ListenOptions& options) {
    const Settings settings = options.service.settings();
    if (const std::string problem = settings.validate(); !problem.empty()) {
        std::cerr << "kestrel listen: " << problem << "\n";
        return kExitError;
    }

    MicrophoneInput microphone;
    if (options.once) {
        record(microphone, options.secondsGiven ? options.seconds : kDefaultOnceSeconds);
        // The file is read only after record has returned, when the recording has been stopped.
        const IdentifyAnswer answer = identifySong(codegenForFile(recordingPath()), settings);
        return AnswerPrinter::print(answer, options.service.json, "listen");
    }
    const ListeningAnswer heard = listenUntilSure(microphone, options.seconds, settings);
    // The seconds are rounded to tenths: 12.34 becomes 123.4, then 123, then 12.3.
    return AnswerPrinter::print(heard.answer, options.service.json, "listen",
                                {{"seconds_heard", std::round(heard.secondsHeard * 10) / 10},
                                 {"requests", heard.requests}});
}

}  // namespace

Command addListenCommand(CLI::App& app) {
    auto options = std::make_shared<ListenOptions>();
    Command command;
    command.parser = app.add_subcommand(
        "listen", "Name the music the microphone hears: record it into output.caf, asking the service as it goes");
    // Range lets 0 through, so PositiveNumber is there to refuse it. The pointer is kept to find
    // out later whether the option was given.
    CLI::Option* seconds =
        command.parser
            ->add_option("-s,--seconds", options->seconds,
                         "The longest it listens (default 30); with --once, how long it records (default 10)")
            ->check(CLI::Range(0.0, kMostSeconds))
            ->check(CLI::PositiveNumber);
    command.parser->add_flag("--once", options->once, "Record the whole time, then ask the service once");
    options->service.addTo(*command.parser);
    command.parser->footer(
        "Records ALSA's default capture device (PulseAudio or PipeWire where they run) into "
        "$XDG_DATA_HOME/kestrel/Documents/output.caf, replacing the last recording. From 5 s on and every 2 s "
        "after, one request at a time, it asks the service about the first 30 seconds recorded so far (past 30 s, "
        "the latest 30), and stops at the first song named; when none is named, or Ctrl-C stops it early, it "
        "asks once more with all it heard. On a terminal it shows the seconds heard (with --once, left) and the input level. Settings as "
        "for kestrel identify.\n"
        "The last line of standard output is \"Artist - Title\", \"no match\" or \"some error\" (with --json, "
        "one object, and without --once also \"seconds_heard\", the audio the answer was made from, and "
        "\"requests\"); the log goes to standard error.\nExit status: 0 a song, 1 no match, 2 some error or bad "
        "settings.");
    command.run = [options, seconds] {
        // The count is known only once parsing is over, so it is read here and not while the
        // options are being set up.
        options->secondsGiven = seconds->count() > 0;
        return run(*options);
    };
    return command;
}

}  // namespace kestrel::cli
