/*
 * Writes log lines to standard error and to an optional sink. Log::line formats its arguments and
 * hands the result to Log::text, the one place where output happens. The mutex, sink, program name
 * and on/off switch are shared by the whole process, and text and the setters take the mutex
 * before touching them.
 */
#include "platform/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/TerminalText.h"

namespace kestrel {
namespace {

// This and the next three are statics inside functions, so they are built on first use and logging
// works even from another file's static initialization.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}
Log::Sink& logSink() {
    static Log::Sink sink;
    return sink;
}
std::string& programName() {
    static std::string name = "kestrel";
    return name;
}
bool& stderrEnabled() {
    static bool enabled = true;
    return enabled;
}

// Decided once: the journal's stream is inherited from the service manager at start.
bool toJournal() {
    static const bool journal = Log::isJournalStream(STDERR_FILENO);
    return journal;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is the part within the second, padded to three digits: 7 ms is written as
    // ".007".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char withMillis[48];
    std::snprintf(withMillis, sizeof withMillis, "%s.%03d", text, static_cast<int>(millis));
    return withMillis;
}

}  // namespace

void Log::line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // A first pass without a buffer only measures the text. It uses up its argument list, so it
    // works on a copy and leaves `args` for the real pass.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message;
    if (length > 0) {
        // The measured length leaves out the terminating NUL, which needs one byte more.
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        message.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    text(message);
}

void Log::text(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex());
    if (stderrEnabled()) {
        // Log lines quote outside text (answers, tags, file names): none of it may steer
        // the terminal or the journal. No length cap: the log keeps what it was given.
        const std::string safe = TerminalText::safe(text, std::string::npos);
        // The line is built whole, newline included, and written by one call under the lock, so
        // lines from different threads do not mix.
        const std::string lineText =
            toJournal() ? safe + "\n"
                        : timestamp() + " " + programName() + "[" + std::to_string(getpid()) + "] " + safe + "\n";
        std::fwrite(lineText.data(), 1, lineText.size(), stderr);
        std::fflush(stderr);
    }
    // The sink gets the text as it was passed in, without cleaning or timestamp. It must not log
    // or call a setter itself: the mutex is held and is not recursive.
    if (logSink()) logSink()(text);
}

void Log::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(logMutex());
    logSink() = std::move(sink);
}

void Log::setStderrEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(logMutex());
    stderrEnabled() = enabled;
}

bool Log::isJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // The extra %c catches trailing characters: "12:34" converts two values and passes, "12:34x"
    // converts three and "12" only one.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    return info.st_dev == device && info.st_ino == inode;
}

void Log::setProgramName(std::string name) {
    std::lock_guard<std::mutex> lock(logMutex());
    programName() = std::move(name);
}

}  // namespace kestrel
