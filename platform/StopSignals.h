#pragma once
// SIGINT and SIGTERM turned into a plain call on a thread of our own, so that what a
// stop does need not be async-signal-safe. Make the object before any other thread
// starts: it blocks the two signals in the calling thread, and threads started later
// inherit that.
#include <atomic>
#include <functional>
#include <thread>

namespace kestrel {

class StopSignals {
public:
    // Called with the signal number and how many stop signals have come so far (1, 2, ...).
    using Handler = std::function<void(int signal, int count)>;

    explicit StopSignals(Handler handler);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    Handler handler;
    std::atomic<bool> done{false};
    std::thread waiter;
};

}  // namespace kestrel
