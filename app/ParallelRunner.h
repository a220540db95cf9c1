#pragma once
// Runs many independent jobs on a few threads and hands their results back in the order
// of the jobs, each as soon as it and every job before it are done, so that output can
// stream while later jobs still run. Used for fingerprinting many files at once.
//
//   std::vector<Result> results(files.size());
//   ParallelRunner runner(jobs);   // 0: one thread per core
//   runner.run(files.size(),
//              [&](size_t i) { results[i] = work(files[i]); },      // on a worker thread
//              [&](size_t i) { print(results[i]); results[i] = {}; });  // on this thread, in order
//
// `work` must not touch state that another job's `work` touches, except through its own
// index; `deliver` runs on the thread that called run(), never at the same time as
// another `deliver`. An exception thrown by `work` or `deliver` stops the hand-out of new
// jobs; run() waits for the jobs under way and then throws it again.
#include <cstddef>
#include <functional>

namespace kestrel {

class ParallelRunner {
public:
    // threads = 0 means one per core (at least one). With `mostAhead`, no job starts more
    // than that many jobs past the first one not yet delivered, so that a slow job holds
    // back the others' results no more than that (0: no limit).
    explicit ParallelRunner(unsigned threads = 0, size_t mostAhead = 0);

    unsigned threads() const { return threadCount; }

    // The threads for jobs that each need up to `bytesPerJob` of memory: one per core,
    // fewer when the memory available would not hold them (at least one).
    static unsigned threadsThatFit(unsigned cores, unsigned long long availableBytes, unsigned long long bytesPerJob);

    void run(size_t jobs, const std::function<void(size_t)>& work, const std::function<void(size_t)>& deliver);

private:
    unsigned threadCount;
    size_t mostAhead;
};

}  // namespace kestrel
