#include "platform/FairWorkQueue.h"

#include <algorithm>
#include <chrono>

#include <time.h>

namespace kestrel {
namespace {

// A task's cost is the processor time it took: waiting for a processor on a busy machine
// lengthens every task alike and says nothing of what the task asked for.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr size_t kMostRemembered = 4096;

}  // namespace

FairWorkQueue::FairWorkQueue(Options options) : settings(options) {
    settings.threads = std::max(1u, settings.threads);
    if (settings.maxRunningPerClient == 0) {
        settings.maxRunningPerClient = std::max(1u, settings.threads - std::max(1u, settings.threads / 4));
    }
    threads.reserve(settings.threads);
    for (unsigned i = 0; i < settings.threads; ++i) threads.emplace_back([this] { work(); });
}

FairWorkQueue::~FairWorkQueue() { stop(); }

bool FairWorkQueue::push(const std::string& client, Task task) {
    {
        std::lock_guard lock(mutex);
        if (stopping || queued >= settings.maxQueued) return false;
        const auto [found, fresh] = clients.try_emplace(client);
        Client& entry = found->second;
        // A client that was away starts level with the others, with no credit for the pause.
        if (fresh) {
            entry.used = clock;
            if (const auto known = costlyAway.find(client); known != costlyAway.end()) {
                entry.meanCost = known->second;
                entry.tasks = 1;
                costlyAway.erase(known);
            }
        }
        if (entry.waiting.size() >= settings.maxQueuedPerClient) return false;
        if (entry.waiting.empty()) turn.push_back(client);
        entry.waiting.push_back(std::move(task));
        ++queued;
    }
    ready.notify_one();
    return true;
}

unsigned FairWorkQueue::runningCap(const Client& client) const {
    const double times = client.tasks > 0 && typicalCost > 0 ? client.meanCost / typicalCost : 0.0;
    if (times <= settings.costlyFactor) return settings.maxRunningPerClient;
    // Its share of the threads falls faster than its tasks' cost grows, so that sending
    // costlier tasks only lowers the processor time a client gets.
    return std::max(1u, static_cast<unsigned>(settings.maxRunningPerClient / (times * times)));
}

bool FairWorkQueue::take(Task& task, std::string& client) {
    auto chosen = turn.end();
    for (auto it = turn.begin(); it != turn.end(); ++it) {
        const Client& entry = clients[*it];
        if (entry.running >= runningCap(entry)) continue;
        // The least used; among equals the one whose turn it is.
        if (chosen == turn.end() || entry.used < clients[*chosen].used) chosen = it;
    }
    if (chosen == turn.end()) return false;
    client = *chosen;
    Client& entry = clients[client];
    task = std::move(entry.waiting.front());
    entry.waiting.pop_front();
    --queued;
    ++entry.running;
    clock = entry.used;
    turn.erase(chosen);
    // Its next task waits behind every other client's.
    if (!entry.waiting.empty()) turn.push_back(client);
    return true;
}

void FairWorkQueue::work() {
    std::unique_lock lock(mutex);
    for (;;) {
        Task task;
        std::string client;
        ready.wait(lock, [&] { return stopping || take(task, client); });
        if (!task) return;
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        const double processorStart = threadSeconds();
        task();
        const double cost = threadSeconds() - processorStart;
        task = nullptr;  // what it holds goes before the lock is taken again
        // Short tasks count as a millisecond, so that clients of cheap requests take turns.
        const double seconds =
            std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        lock.lock();
        Client& entry = clients[client];
        entry.used += seconds;
        --entry.running;
        // Recent tasks weigh most: a client's last few, and about the last hundred of all.
        entry.meanCost = entry.tasks++ > 0 ? entry.meanCost + (cost - entry.meanCost) / 4 : cost;
        typicalCost = typicalCost > 0 ? typicalCost + (cost - typicalCost) / 128 : cost;
        // This thread looks for work again before it sleeps, so a task held back by the
        // cap of its client is taken here; no other thread needs waking.
        if (entry.running == 0 && entry.waiting.empty()) {
            if (runningCap(entry) < settings.maxRunningPerClient) {
                if (costlyAway.size() >= kMostRemembered) costlyAway.clear();
                costlyAway[client] = entry.meanCost;
            }
            clients.erase(client);
        }
    }
}

void FairWorkQueue::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex);
        if (stopping && threads.empty()) return;
        stopping = true;
        for (auto& [name, entry] : clients) {
            for (Task& task : entry.waiting) dropped.push_back(std::move(task));
            entry.waiting.clear();
        }
        turn.clear();
        queued = 0;
    }
    ready.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    threads.clear();
    // The dropped tasks are destroyed here, outside the lock.
}

}  // namespace kestrel
