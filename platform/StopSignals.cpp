/*
 * Blocks the chosen signals and collects them on a waiting thread, which calls the handlers one at
 * a time.
 */
#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace kestrel {
namespace {
sigset_t signalSet(bool reload) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (reload) sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

StopSignals::StopSignals(Handler onStop, ReloadHandler onReload)
    : handler(std::move(onStop)), reloadHandler(std::move(onReload)) {
    const sigset_t set = signalSet(static_cast<bool>(reloadHandler));
    // Must come before the thread starts, which inherits the mask: sigtimedwait needs its signals
    // blocked, or their default action could end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter = std::thread([this, set] {
        int count = 0;
        // A short wait, so that the destructor need not send a signal to end the thread.
        const timespec tick{0, 100 * 1000 * 1000};
        while (!done) {
            const int signal = sigtimedwait(&set, nullptr, &tick);
            // SIGHUP is in the set only when there is a reload handler, so the call never meets an
            // empty one.
            if (signal == SIGHUP) {
                reloadHandler();
            } else if (signal > 0 && handler) {
                handler(signal, ++count);
            }
        }
    });
}

StopSignals::~StopSignals() {
    done = true;
    // Waits out the current tick or a running handler, so a handler must not destroy this object.
    waiter.join();
    const sigset_t set = signalSet(static_cast<bool>(reloadHandler));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kestrel
