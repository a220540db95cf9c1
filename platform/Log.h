#pragma once
// The system log: one line per event, no levels, in the usual form of a platform log
// line ("2026-12-22 14:20:11.123 kestrel[4242] text") on standard error. When standard
// error is the journal's stream (a system service), the line is the bare text: the
// journal adds the time, the program name and the process id itself.
#include <functional>
#include <string>

namespace kestrel {

class Log {
public:
    // printf-style; "%@" of the original texts is written as "%s" with a C string.
    static void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void text(const std::string& text);

    // Where lines go besides standard error; tests use it to read the log. Pass an
    // empty function to remove it. Called with the bare text, under the log's lock.
    using Sink = std::function<void(const std::string&)>;
    static void setSink(Sink sink);
    // Standard error output can be switched off (the sink still receives lines).
    static void setStderrEnabled(bool enabled);
    // The program name written in each line; defaults to "kestrel".
    static void setProgramName(std::string name);

    // Whether `fd` is the stream that JOURNAL_STREAM ("device:inode") names.
    static bool isJournalStream(int fd);
};

}  // namespace kestrel
