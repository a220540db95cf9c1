#include "platform/FairWorkQueue.h"

#include <algorithm>
#include <chrono>

namespace kestrel {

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
        if (fresh) entry.used = clock;
        if (entry.waiting.size() >= settings.maxQueuedPerClient) return false;
        if (entry.waiting.empty()) turn.push_back(client);
        entry.waiting.push_back(std::move(task));
        ++queued;
    }
    ready.notify_one();
    return true;
}

bool FairWorkQueue::take(Task& task, std::string& client) {
    auto chosen = turn.end();
    for (auto it = turn.begin(); it != turn.end(); ++it) {
        const Client& entry = clients[*it];
        if (entry.running >= settings.maxRunningPerClient) continue;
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
        task();
        task = nullptr;  // what it holds goes before the lock is taken again
        // Short tasks count as a millisecond, so that clients of cheap requests take turns.
        const double seconds =
            std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        lock.lock();
        Client& entry = clients[client];
        entry.used += seconds;
        --entry.running;
        // This thread looks for work again before it sleeps, so a task held back by the
        // cap of its client is taken here; no other thread needs waking.
        if (entry.running == 0 && entry.waiting.empty()) clients.erase(client);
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
