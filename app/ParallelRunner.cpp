/*
 * Spreads numbered jobs over worker threads while the calling thread delivers them in order.
 * Workers draw numbers from one shared counter and mark finished jobs in a table; the caller waits
 * for each number in turn, delivers it and moves a mark that lets the workers draw further. One
 * mutex guards that state. A failure on either side sets a stop flag, and the first exception is
 * kept until the workers have been joined.
 */
#include "app/ParallelRunner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {

ParallelRunner::ParallelRunner(unsigned threads, size_t ahead)
    : threadCount(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency())), mostAhead(ahead) {}

unsigned ParallelRunner::threadsThatFit(unsigned cores, unsigned long long availableBytes,
                                        unsigned long long bytesPerJob) {
    cores = std::max(1u, cores);
    if (availableBytes == 0 || bytesPerJob == 0) return cores;  // nothing known: as before
    // With 15 cores and 1 GiB per job, 6 GiB gives 6 threads; half a GiB divides to 0 and is
    // raised to 1.
    return static_cast<unsigned>(std::clamp<unsigned long long>(availableBytes / bytesPerJob, 1, cores));
}

void ParallelRunner::run(size_t jobs, const std::function<void(size_t)>& work,
                         const std::function<void(size_t)>& deliver) {
    if (jobs == 0) return;
    // Without workers an exception leaves run() directly, and the window is not needed since no
    // job runs ahead.
    if (threadCount == 1 || jobs == 1) {
        for (size_t i = 0; i < jobs; ++i) {
            work(i);
            deliver(i);
        }
        return;
    }

    std::mutex mutex;
    std::condition_variable jobDone;
    std::condition_variable roomAhead;
    std::vector<char> done(jobs, 0);
    size_t nextJob = 0;
    size_t firstUndelivered = 0;
    bool stopping = false;
    std::exception_ptr failure;

    auto worker = [&] {
        for (;;) {
            size_t job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // With a window of 5 and nothing delivered, jobs 0 to 4 may start; job 5 waits
                // until job 0 is delivered.
                roomAhead.wait(lock, [&] {
                    return stopping || nextJob == jobs || mostAhead == 0 || nextJob < firstUndelivered + mostAhead;
                });
                if (stopping || nextJob == jobs) return;
                job = nextJob++;
            }
            try {
                work(job);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
                stopping = true;
            }
            {
                // Setting the flag under the mutex keeps the caller from missing the wake-up, and
                // makes what work() wrote visible to deliver().
                std::lock_guard<std::mutex> lock(mutex);
                done[job] = 1;
            }
            jobDone.notify_one();
        }
    };

    const size_t workerCount = std::min<size_t>(threadCount, jobs);
    std::vector<std::thread> workers;
    workers.reserve(workerCount);
    for (size_t i = 0; i < workerCount; ++i) workers.emplace_back(worker);

    for (size_t delivered = 0; delivered < jobs; ++delivered) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            jobDone.wait(lock, [&] { return done[delivered] != 0 || stopping; });
            // Checked even if this job is done, so a failure seen here ends delivery at once.
            if (stopping) break;
        }
        try {
            deliver(delivered);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
            stopping = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            firstUndelivered = delivered + 1;
        }
        roomAhead.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = stopping || firstUndelivered < jobs;
    }
    roomAhead.notify_all();
    // The workers use this function's locals by reference, so they must end before it returns or
    // throws.
    for (std::thread& thread : workers) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrel
