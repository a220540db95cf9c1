/*
 * Draws and erases one terminal line. The public methods that change the bar take the mutex and
 * then call draw or erase, which do not lock, so calling a public locking method from either would
 * deadlock. After finish, advance still counts but draws nothing.
 */
#include "cli/ProgressBar.h"

#include <unistd.h>

#include <algorithm>

namespace kestrel::cli {

ProgressBar::ProgressBar(size_t count, std::string text, FILE* stream, bool force)
    : total(count), label(std::move(text)), terminal(stream), enabled(force || isatty(fileno(stream)) == 1) {
    // Keeps the line (43 characters up to 99,999 items) shorter than any log line.
    if (label.size() > 8) label.resize(8);
    std::lock_guard<std::mutex> lock(mutex);
    if (enabled) draw();
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::advance(size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    // Stopping at total keeps the filled part within kWidth, which draw needs for its unsigned
    // subtraction.
    completed = std::min(total, completed + count);
    if (enabled && !finished) draw();
}

void ProgressBar::printAbove(FILE* out, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool drawn = enabled && !finished;
    if (drawn) erase();
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
    if (drawn) draw();
}

void ProgressBar::finish() {
    std::lock_guard<std::mutex> lock(mutex);
    if (enabled && !finished) erase();
    finished = true;
}

void ProgressBar::draw() {
    // Division rounds down: 42 of 100 fills 42 * 20 / 100 = 8 places. A total of zero shows a full
    // bar and avoids dividing by zero.
    const size_t filled = total == 0 ? kWidth : completed * kWidth / total;
    std::string text = "\r\033[K[";
    text.append(filled, '#');
    text.append(kWidth - filled, '.');
    text += "] " + std::to_string(completed) + "/" + std::to_string(total) + " " + label + "\r";
    std::fputs(text.c_str(), terminal);
    std::fflush(terminal);
}

void ProgressBar::erase() {
    std::fputs("\r\033[K", terminal);
    std::fflush(terminal);
}

}  // namespace kestrel::cli
