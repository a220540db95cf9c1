#pragma once
// Lets another thread abandon HTTP requests: once cancelled, a request that is waiting
// ends at once with HttpFailure::Cancelled, and a later one is not sent at all. The
// client and the HTTP module both use it, so it is wholly inline.
#include <atomic>
#include <mutex>

namespace kestrel {

class HttpCancellation {
public:
    // From any thread, any number of times.
    void cancel() {
        std::lock_guard lock(mutex);
        requested = true;
        if (wake) wake(wakeContext);
    }
    bool cancelled() const { return requested.load(); }

    // For the module: while a request waits, `wakeUp(context)` ends its wait. False (and
    // nothing kept) when the cancellation has already come.
    bool attach(void (*wakeUp)(void*), void* context) {
        std::lock_guard lock(mutex);
        if (requested) return false;
        wake = wakeUp;
        wakeContext = context;
        return true;
    }
    // After this returns, cancel() no longer touches the request's context.
    void detach() {
        std::lock_guard lock(mutex);
        wake = nullptr;
        wakeContext = nullptr;
    }

private:
    std::mutex mutex;
    std::atomic<bool> requested{false};
    void (*wake)(void*) = nullptr;
    void* wakeContext = nullptr;
};

}  // namespace kestrel
