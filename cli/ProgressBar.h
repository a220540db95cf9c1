#pragma once
// A one-line progress bar on standard error, drawn only when standard error is a
// terminal: "[#########...........]  42/100 codegen". Safe to call from several threads.
//
//   ProgressBar bar(files.size(), "codegen");
//   ... bar.advance();                       // after each finished item
//   ... bar.printAbove(stdout, jsonLine);    // output that must not run into the bar
//   bar.finish();                            // removes the bar
//
// The line is kept shorter than any log line (its time, program and process id alone
// take 38 characters), and the cursor is left at its start, so a log line written
// meanwhile covers the bar whole and the next redraw puts the bar back below it.
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace kestrel::cli {

class ProgressBar {
public:
    // Draws on `terminal` when it is a terminal (isatty), or always when `force` is true.
    ProgressBar(size_t total, std::string label, FILE* terminal = stderr, bool force = false);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    bool shown() const { return enabled; }
    void advance(size_t count = 1);
    // Writes `line` (a newline is added) to `out` with the bar out of its way.
    void printAbove(FILE* out, const std::string& line);
    // Clears the bar; nothing is drawn after it.
    void finish();

private:
    void draw();  // under the lock
    void erase();  // under the lock

    static constexpr int kWidth = 20;

    std::mutex mutex;
    size_t total;
    size_t completed = 0;
    std::string label;
    FILE* terminal;
    bool enabled;
    bool finished = false;
};

}  // namespace kestrel::cli
