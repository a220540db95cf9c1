#pragma once
// SIGINT and SIGTERM turned into a plain call on a thread of our own, so that what a
// stop does need not be async-signal-safe. Make the object before any other thread
// starts: it blocks the two signals in the calling thread, and threads started later
// inherit that. A service may also take SIGHUP, the usual "reread your settings".
#include <atomic>
#include <functional>
#include <thread>

namespace kestrel {

class StopSignals {
public:
    // Called with the signal number and how many stop signals have come so far (1, 2, ...).
    using Handler = std::function<void(int signal, int count)>;

    using ReloadHandler = std::function<void()>;

    // With a reload handler SIGHUP calls it; without one SIGHUP keeps its usual effect.
    explicit StopSignals(Handler handler, ReloadHandler reload = {});
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    Handler handler;
    ReloadHandler reloadHandler;
    std::atomic<bool> done{false};
    std::thread waiter;
};

}  // namespace kestrel
