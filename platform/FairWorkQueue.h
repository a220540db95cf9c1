#pragma once
// The handler threads of a server and what waits for them, shared fairly between
// clients: tasks wait in one queue per client, and a free thread takes the next task of
// the waiting client that has used the threads least (by time, so that a client of costly
// requests gets no more time than one of cheap ones; equal clients take turns). One
// client never occupies every thread, and the waiting room is bounded (a task that finds
// it full is refused, so the caller can say so at once). A client whose tasks take much
// more processor time than the typical task (a costly query made on purpose) runs on
// fewer threads, so that however many of them it sends, the clients of ordinary tasks
// keep nearly every thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrel {

class FairWorkQueue {
public:
    struct Options {
        unsigned threads = 1;
        size_t maxQueued = 1024;            // waiting tasks of all clients
        size_t maxQueuedPerClient = 256;
        unsigned maxRunningPerClient = 0;   // 0: all threads but a quarter (at least one free)
        // A client whose tasks take more than this many times the typical task's processor
        // time on average may run only maxRunningPerClient divided by the square of that
        // many times at once (at least one).
        double costlyFactor = 2.0;
    };
    using Task = std::function<void()>;

    explicit FairWorkQueue(Options options);
    // Stops: see stop().
    ~FairWorkQueue();
    FairWorkQueue(const FairWorkQueue&) = delete;
    FairWorkQueue& operator=(const FairWorkQueue&) = delete;

    // Queues the task for `client`; false (and the task dropped) when the waiting room,
    // the client's or all of it, is full, or after stop().
    bool push(const std::string& client, Task task);
    // Lets the running tasks end, drops the waiting ones and joins the threads.
    void stop();

    const Options& options() const { return settings; }

private:
    struct Client {
        std::deque<Task> waiting;
        unsigned running = 0;
        double used = 0;  // thread seconds, on the queue's clock
        double meanCost = 0;  // processor seconds of its recent tasks
        unsigned long tasks = 0;
    };
    // How many of the client's tasks may run at once.
    unsigned runningCap(const Client& client) const;
    void work();
    // The next task in turn that may run now, its client's count raised; false when none.
    bool take(Task& task, std::string& client);

    Options settings;
    std::mutex mutex;
    std::condition_variable ready;
    std::unordered_map<std::string, Client> clients;
    std::deque<std::string> turn;  // clients with waiting tasks, the next one first
    size_t queued = 0;
    double clock = 0;  // the use of the client served last: where a newcomer starts
    double typicalCost = 0;  // of recent tasks of all clients
    // The costly clients with nothing queued now, so that they stay known when they come
    // back; bounded (at kMostRemembered it starts afresh).
    std::unordered_map<std::string, double> costlyAway;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace kestrel
