// The catalog on PostgreSQL at scale: simulated songs stored into a record server and N
// shard servers started here (scratch folders under $TMPDIR), then 16 clients querying
// at once. Prints, at each catalog size: the store rate, the disk per song, the query's
// service time (code counts + candidate stage + the 12 candidates' excerpts) at the median and the 99th
// percentile, queries per second, how often the queried song is the first candidate at
// the right offset, and the front end's memory.
//
//   build/bench/postgres_catalog_bench [--sizes 10000,30000] [--shards 2] [--clients 16]
//
// Simulated songs: 150-300 s, 175 (code, time) entries a second with codes drawn from
// 137,000 values (real catalogs share codes as if they had about that many), 20 onsets
// a second. A query is 10 s of a song: 26 of its codes a second plus 30 % foreign ones.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Log.h"
#include "service/PostgresCatalog.h"
#include "tests/PostgresFixture.h"

namespace {

using namespace kestrel;
using Clock = std::chrono::steady_clock;

constexpr size_t kPool = 137000;
constexpr double kEntriesPerSecond = 175;
constexpr double kOnsetsPerSecond = 20;
constexpr double kUnit = 0.023;

const std::vector<uint32_t>& codePool() {
    static const std::vector<uint32_t> pool = [] {
        std::mt19937 random(1);
        std::vector<uint32_t> codes(kPool);
        for (uint32_t& code : codes) code = random() & ((1u << 20) - 1);
        return codes;
    }();
    return pool;
}

struct Song {
    TrackInfo info;
    TrackIndex index;
};

Song simulate(int64_t number) {
    std::mt19937 random(static_cast<unsigned>(number) * 2654435761u);
    Song song;
    const double seconds = std::uniform_real_distribution<double>(150, 300)(random);
    const uint32_t units = static_cast<uint32_t>(seconds / kUnit);
    song.info.artist = "simulated";
    song.info.title = std::to_string(number);
    song.info.durationSeconds = seconds;
    song.info.sourcePath = "/simulated/" + std::to_string(number);
    song.info.digest = "sim" + std::to_string(number);
    const auto& pool = codePool();
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<uint32_t> when(0, units - 1);
    for (size_t i = 0; i < static_cast<size_t>(kEntriesPerSecond * seconds); ++i)
        song.index.entries.push_back({pool[pick(random)], when(random)});
    std::sort(song.index.entries.begin(), song.index.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
    song.index.entries.erase(std::unique(song.index.entries.begin(), song.index.entries.end()), song.index.entries.end());
    for (size_t i = 0; i < static_cast<size_t>(kOnsetsPerSecond * seconds); ++i)
        song.index.onsets.push_back({when(random), static_cast<uint8_t>(random() % 8), random() % 2 == 0,
                                     static_cast<uint32_t>(random() % 1000), 1 + static_cast<uint32_t>(random() % 40)});
    std::sort(song.index.onsets.begin(), song.index.onsets.end(), [](const OnsetMark& x, const OnsetMark& y) {
        return x.time != y.time ? x.time < y.time : x.band < y.band;
    });
    song.index.onsets.erase(std::unique(song.index.onsets.begin(), song.index.onsets.end(),
                                        [](const OnsetMark& x, const OnsetMark& y) {
                                            return x.time == y.time && x.band == y.band;
                                        }),
                            song.index.onsets.end());
    song.index.windowSpacingSeconds = 0.25;
    return song;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

long residentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes = {10000, 30000, 100000};
    size_t shardCount = 2, clients = 16, queries = 4000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--sizes") {
            sizes.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
        } else if (flag == "--shards") shardCount = std::stoul(value);
        else if (flag == "--clients") clients = std::stoul(value);
        else if (flag == "--queries") queries = std::stoul(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (const std::string why = test::PostgresServers::unavailable(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    Log::setStderrEnabled(false);
    // Ctrl-C or SIGTERM stops the servers and removes their folders before the program ends.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Durable commits as in production; buffers for a machine shared by all servers.
    const std::string settings = "fsync = on\nshared_buffers = 1GB\nmax_connections = 300\n";
    test::PostgresServers servers;
    const int recordServer = servers.addPrimary(settings);
    servers.createDatabase(recordServer, "records");
    std::vector<std::string> shards;
    std::vector<int> shardServers;
    for (size_t s = 0; s < shardCount; ++s) {
        shardServers.push_back(servers.addPrimary(settings));
        servers.createDatabase(shardServers.back(), "keys");
        shards.push_back(servers.url(shardServers.back(), "keys"));
    }
    std::thread([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        servers.stopAll();
        std::error_code ignored;
        std::filesystem::remove_all(servers.passwordFile().parent_path(), ignored);
        std::_Exit(128 + signal);
    }).detach();
    PostgresTuning bulk;
    bulk.keyBatch = 1024;
    PostgresCatalog writer(servers.url(recordServer, "records"), shards, bulk);
    PostgresCatalog front(servers.url(recordServer, "records"), shards);

    std::printf("%8s %10s %10s %10s %9s %9s %9s %9s %8s %8s %9s\n", "songs", "store/s", "records", "keys", "p50 ms",
                "p99 ms", "cand p99", "queries/s", "first", "live s", "front MB");
    size_t stored = 0;
    double storeSeconds = 0;
    for (size_t size : sizes) {
        // Songs are simulated on all cores ahead of the single storing thread.
        const auto start = Clock::now();
        while (stored < size) {
            const size_t batch = std::min<size_t>(512, size - stored);
            std::vector<Song> songs(batch);
            std::atomic<size_t> next{0};
            std::vector<std::thread> makers;
            for (unsigned t = 0; t < 8; ++t)
                makers.emplace_back([&] {
                    for (size_t i; (i = next++) < batch;) songs[i] = simulate(static_cast<int64_t>(stored + i + 1));
                });
            for (auto& maker : makers) maker.join();
            for (const Song& song : songs) writer.addTrack(song.info, song.index);
            stored += batch;
            std::fprintf(stderr, "\rstored %zu", stored);
        }
        writer.indexPending();
        storeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        std::fprintf(stderr, "\n");

        // A few songs as a live ingest adds them, keys and merges included.
        PostgresCatalog live(servers.url(recordServer, "records"), shards);
        const auto liveStart = Clock::now();
        for (int i = 0; i < 5; ++i) {
            const Song song = simulate(static_cast<int64_t>(++stored));
            live.addTrack(song.info, song.index);
        }
        const double liveSeconds = std::chrono::duration<double>(Clock::now() - liveStart).count() / 5;

        const CatalogTotals totals = front.totals();
        const double mean = std::max(1.0, static_cast<double>(totals.postings) / (1 << 20));
        std::vector<double> times, candidateTimes;
        std::mutex timesLock;
        std::atomic<size_t> asked{0}, first{0};
        const auto queryStart = Clock::now();
        std::vector<std::thread> workers;
        for (size_t c = 0; c < clients; ++c) {
            workers.emplace_back([&, c] {
                std::mt19937 random(static_cast<unsigned>(c + 17 * size));
                std::vector<double> mine, mineCandidates;
                for (size_t q; (q = asked++) < queries;) {
                    const int64_t number = 1 + static_cast<int64_t>(random() % stored);
                    const Song song = simulate(number);
                    const uint32_t units = static_cast<uint32_t>(song.info.durationSeconds / kUnit);
                    const uint32_t from = random() % (units - 500);
                    std::vector<IndexEntry> query;
                    std::bernoulli_distribution keep(26.0 / kEntriesPerSecond);
                    for (const IndexEntry& entry : song.index.entries)
                        if (entry.time >= from && entry.time < from + 435 && keep(random))
                            query.push_back({entry.code, entry.time - from});
                    const size_t own = query.size();
                    for (size_t i = 0; i < own * 3 / 10; ++i)
                        query.push_back({codePool()[random() % kPool], static_cast<uint32_t>(random() % 435)});
                    const auto begin = Clock::now();
                    std::vector<uint32_t> codes;
                    for (const IndexEntry& entry : query) codes.push_back(entry.code);
                    const std::vector<uint32_t> counts = front.codeCounts(codes);
                    std::vector<float> weights;
                    for (uint32_t count : counts)
                        weights.push_back(static_cast<float>(std::log1p(4.0 * mean / std::max<uint32_t>(1, count))));
                    const auto candidatesBegin = Clock::now();
                    const std::vector<Candidate> found = front.candidates(query, weights, counts, 12, 1000000);
                    const auto candidatesEnd = Clock::now();
                    std::vector<ExcerptRequest> requests;
                    for (const Candidate& candidate : found) {
                        const uint32_t at = static_cast<uint32_t>(std::max(0, candidate.offset - 120));
                        requests.push_back({candidate.trackId, at, at + 435 + 240});
                    }
                    std::sort(codes.begin(), codes.end());
                    (void)front.excerpts(requests, codes);
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                    mineCandidates.push_back(
                        std::chrono::duration<double, std::milli>(candidatesEnd - candidatesBegin).count());
                    if (!found.empty() && found[0].trackId == number && std::abs(found[0].offset - static_cast<int>(from)) <= 1)
                        ++first;
                }
                std::lock_guard guard(timesLock);
                times.insert(times.end(), mine.begin(), mine.end());
                candidateTimes.insert(candidateTimes.end(), mineCandidates.begin(), mineCandidates.end());
            });
        }
        for (auto& worker : workers) worker.join();
        const double querySeconds = std::chrono::duration<double>(Clock::now() - queryStart).count();
        asked = 0;

        // Space that merges freed is reused by later writes; what is measured is what stays.
        servers.psql(recordServer, "records", "VACUUM FULL");
        for (int server : shardServers) servers.psql(server, "keys", "VACUUM FULL");
        double recordBytes = std::stod(servers.psql(recordServer, "records", "SELECT pg_database_size('records')"));
        double keyBytes = 0;
        for (int server : shardServers) keyBytes += std::stod(servers.psql(server, "keys", "SELECT pg_database_size('keys')"));
        const double songs = static_cast<double>(totals.tracks);
        std::printf("%8zu %10.0f %8.0fKB %8.0fKB %9.2f %9.2f %9.2f %9.0f %7.1f%% %8.2f %9.0f\n", totals.tracks,
                    static_cast<double>(stored) / storeSeconds, recordBytes / songs / 1e3, keyBytes / songs / 1e3,
                    percentile(times, 0.5), percentile(times, 0.99), percentile(candidateTimes, 0.99),
                    static_cast<double>(queries) / querySeconds, 100.0 * static_cast<double>(first) / static_cast<double>(queries),
                    liveSeconds, static_cast<double>(residentKilobytes()) / 1e3);
        std::fflush(stdout);
    }
    return 0;
}
