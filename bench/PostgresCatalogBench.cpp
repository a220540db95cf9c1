// The catalog on PostgreSQL at scale: simulated songs loaded into a record server and N
// shard servers started here (under --data, fsync off: a benchmark's own servers), then
// 16 clients asking the whole matcher (code counts, candidate stage, the candidates'
// excerpts, verification and the decision) at once. Prints, at each catalog size: the load
// and live-ingest rates, the disk per song, the query's service time at the median and the
// 99th percentile, queries per second, how often the queried song is named, and the front
// end's memory; then, at the largest size, the false names among queries of songs that
// are not in the catalog: real songs (the development set's test part) and simulated ones.
//
//   build/bench/postgres_catalog_bench --help   (the options)
//
// At each size the queries run on the key segments as loaded, then again once every
// shard's segments are compacted into one (`--compact`: yes; no: as loaded only; only:
// compacted only; last: compacted at the largest size only), then with a front end whose
// shard sessions take libpq's `options` (`--front-options "-c name=value ..."`) when given.
// `--settings` adds postgresql.conf lines to every server; `--rebuffer` restarts every
// server with each of the buffer sizes after the largest size and asks the queries again
// (SHARDS/RECORDS: the shard servers' and the record server's apart, e.g. 7GB/512MB;
// a suffix ":warm" reads the shards' key rows into their buffers before asking).
//
// Simulated songs: 90-210 s (the development set's songs last 151 s on average), 30
// onsets a second, each with the generator's codes of the gaps to its next four onsets
// (gaps of the song's beat, or now and then any) and of up to two other fourth onsets;
// `--statistics 1` prints their entries and keys a second and how often songs share
// codes and keys beside a real catalog's, and stops. A query is 10 s of a song: a fifth
// of its moments, half of the codes of each (26 codes a second), plus 30 % foreign codes.
// `--range-postings` sets how many key postings the bulk load holds at once; `--read-ahead`
// the front end's key read-ahead (0: index probes as the server plans them). `--versus`
// asks every compacted and rebuffered row again with other matcher knobs (KESTREL_TUNING's
// form, e.g. "candidates=6"), first or second by turns, so that both meet a page cache as warm.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "eval/EvalTools.h"
#include "platform/Log.h"
#include "service/Matcher.h"
#include "service/PairKeys.h"
#include "service/PostgresCatalog.h"
#include "tests/PostgresFixture.h"

namespace {

using namespace kestrel;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPool = 137000;  // foreign codes
constexpr double kMomentsPerSecond = 30;
constexpr uint32_t kShortestBeat = 10, kLongestBeat = 36;  // code units: 0.23 to 0.83 s
constexpr double kOffBeat = 0.7;
constexpr double kRepeat = 0.4;
constexpr uint32_t kLongestOffBeat = 100;
constexpr double kOnsetsPerSecond = 20;
constexpr double kUnit = 0.023;
constexpr uint32_t kQueryUnits = 435;  // 10 s
constexpr unsigned kThreads = 8;

// A small fast generator: the simulation runs many times over for a bulk load.
struct Random {
    uint64_t state;
    // Seeds far apart in the stream, so that songs share no run of it.
    explicit Random(uint64_t seed) : state(seed) { state = next() ^ 0x5851F42D4C957F2Dull; }
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const std::vector<uint32_t>& codePool() {
    static const std::vector<uint32_t> pool = [] {
        Random random(1);
        std::vector<uint32_t> codes(kPool);
        for (uint32_t& code : codes) code = static_cast<uint32_t>(random.next()) & ((1u << 20) - 1);
        return codes;
    }();
    return pool;
}

struct Song {
    TrackInfo info;
    TrackIndex index;
};

// One onset's codes as the generator makes them, at `time` in `band`: the onset and two
// of the next four, from the gaps to them.
void addOnsetCodes(std::vector<IndexEntry>& entries, uint32_t time, unsigned band, const std::array<uint32_t, 4>& gaps,
                   bool lastOnly) {
    std::array<uint32_t, 5> at{};
    for (size_t i = 0; i < 4; ++i) at[i + 1] = at[i] + gaps[i];
    for (const auto& triple : Fingerprint::kTriples) {
        if (lastOnly && triple[2] != 4) continue;
        const uint32_t q1 = at[triple[1]] - at[triple[0]], q2 = at[triple[2]] - at[triple[1]];
        entries.push_back({static_cast<uint32_t>(Fingerprint::hashGaps(q1, q2, band)) & KeyRows::kCodeMask, time});
    }
}

// Song `number`'s entries (sorted by time, then code); with `onsets`, its facts and onsets too.
// Each moment is an onset of one band with the codes of its next four onsets' gaps, and
// of up to two other fourth onsets (the restart windows that heard another one there).
// Gaps are a beat of the song's tempo, a half, one and a half or two of them, or now and
// then any gap: songs of one tempo share codes, as real ones do.
Song simulate(int64_t number, bool whole = true) {
    Random random(static_cast<uint64_t>(number));
    Song song;
    const double seconds = 90 + 120 * random.unit();
    const uint32_t units = static_cast<uint32_t>(seconds / kUnit);
    const uint32_t beat = kShortestBeat + random.below(kLongestBeat - kShortestBeat + 1);
    auto gap = [&]() -> uint32_t {
        if (random.unit() < kOffBeat) return 4 + random.below(kLongestOffBeat - 3);
        static constexpr uint32_t kHalves[] = {1, 2, 2, 2, 3, 4};
        return std::max<uint32_t>(4, beat * kHalves[random.below(6)] / 2);
    };
    const double moment = kMomentsPerSecond * kUnit;  // the chance that a unit is a moment
    for (uint32_t time = 0; time < units; ++time) {
        if (random.unit() >= moment) continue;
        const unsigned band = random.below(8);
        // Rhythms repeat themselves: a gap is often the one before it again.
        std::array<uint32_t, 4> gaps{};
        for (size_t i = 0; i < gaps.size(); ++i) gaps[i] = i > 0 && random.unit() < kRepeat ? gaps[i - 1] : gap();
        addOnsetCodes(song.index.entries, time, band, gaps, false);
        for (uint32_t v = 0, variants = random.below(3); v < variants; ++v) {
            gaps[3] = gap();
            addOnsetCodes(song.index.entries, time, band, gaps, true);
        }
    }
    std::sort(song.index.entries.begin(), song.index.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
        return x.time != y.time ? x.time < y.time : x.code < y.code;
    });
    song.index.entries.erase(std::unique(song.index.entries.begin(), song.index.entries.end()), song.index.entries.end());
    if (!whole) return song;
    song.info.artist = "simulated";
    song.info.title = std::to_string(number);
    song.info.durationSeconds = seconds;
    song.info.sourcePath = "/simulated/" + std::to_string(number);
    song.info.digest = "sim" + std::to_string(number);
    for (size_t i = 0; i < static_cast<size_t>(kOnsetsPerSecond * seconds); ++i)
        song.index.onsets.push_back({random.below(units), static_cast<uint8_t>(random.below(8)), random.below(2) == 0,
                                     random.below(1000), 1 + random.below(40)});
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

// 10 s of a song from `from`, as a client's codes: a fifth of the moments, half of each one's codes.
std::vector<FPCode> queryOf(const Song& song, uint32_t from, Random& random) {
    std::vector<FPCode> query;
    for (size_t i = 0; i < song.index.entries.size();) {
        const uint32_t time = song.index.entries[i].time;
        size_t end = i;
        while (end < song.index.entries.size() && song.index.entries[end].time == time) ++end;
        if (time >= from && time < from + kQueryUnits && random.below(5) == 0)
            for (size_t k = i; k < end; ++k)
                if (random.below(2) == 0) query.push_back(FPCode(time - from, static_cast<int>(song.index.entries[k].code)));
        i = end;
    }
    const size_t own = query.size();
    for (size_t i = 0; i < own * 3 / 10; ++i)
        query.push_back(FPCode(random.below(kQueryUnits), static_cast<int>(codePool()[random.below(kPool)])));
    return query;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// The seconds of all cores spent busy and waiting on the disk since boot (/proc/stat), and
// this process's own (the front end's).
struct Busy {
    double machine = 0, disk = 0, front = 0;
};
Busy machineBusy() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {(user + nice + system + irq + softirq) / tick, iowait / tick, seconds(self.ru_utime) + seconds(self.ru_stime)};
}

// The process's resident memory now and at its peak since the last reset, in MB.
std::pair<double, double> residentMegabytes() {
    std::ifstream status("/proc/self/status");
    double now = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) now = std::stod(line.substr(6)) / 1e3;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1e3;
    }
    return {now, peak};
}
void resetPeakMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs work(i) for i in [0, count) on kThreads threads, each on a contiguous block.
template <class Work>
void inBlocks(size_t count, Work&& work) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = count * t / kThreads; i < count * (t + 1) / kThreads; ++i) work(t, i);
        });
    for (auto& thread : threads) thread.join();
}

// Stores songs [first, last] as a bulk load does: records from all threads at once, then
// the keys as one segment per shard, range by range, simulated anew for each range.
// Returns the songs' seconds.
double load(PostgresCatalog& writer, int64_t first, int64_t last, std::vector<int64_t>& ids, size_t rangePostings) {
    const auto started = Clock::now();
    const size_t count = static_cast<size_t>(last - first + 1);
    ids.resize(static_cast<size_t>(last) + 1);
    std::atomic<size_t> done{0};
    std::vector<double> seconds(kThreads);
    std::vector<std::vector<uint32_t>> counted(kThreads, std::vector<uint32_t>(size_t{1} << 20));
    inBlocks(count, [&](unsigned t, size_t i) {
        const int64_t number = first + static_cast<int64_t>(i);
        const Song song = simulate(number);
        seconds[t] += song.info.durationSeconds;
        for (const IndexEntry& entry : song.index.entries) ++counted[t][entry.code];
        ids[static_cast<size_t>(number)] = writer.addRecord(song.info, song.index);
        if (++done % 2000 == 0) std::fprintf(stderr, "\rrecords %zu of %zu", done.load(), count);
    });
    const auto recordsDone = Clock::now();
    std::fprintf(stderr, "\n");
    std::vector<std::pair<uint32_t, uint32_t>> counts;
    for (uint32_t code = 0; code < (1u << 20); ++code) {
        uint32_t sum = 0;
        for (const auto& mine : counted) sum += mine[code];
        if (sum) counts.push_back({code, sum});
    }
    counted.clear();
    std::vector<int64_t> tracks(ids.begin() + first, ids.begin() + last + 1);
    std::sort(tracks.begin(), tracks.end());
    // About `rangePostings` pair postings a range (50 million: 2.3 GB at the peak): each
    // range simulates every song anew.
    constexpr double kPairsPerSong = 40000;
    const size_t ranges = static_cast<size_t>(static_cast<double>(count) * kPairsPerSong / static_cast<double>(rangePostings)) + 1;
    size_t asked = 0;
    writer.writeKeys(tracks, counts, ranges, [&](uint32_t lo, uint32_t hi, std::vector<KeyPosting>& out) {
        const double share = static_cast<double>(hi - lo + 1) / static_cast<double>(1u << KeyRows::kKeyBits);
        std::vector<std::vector<KeyPosting>> found(kThreads);
        for (auto& part : found)
            part.reserve(static_cast<size_t>(1.2 * kPairsPerSong * share * static_cast<double>(count) / kThreads) + 1000);
        inBlocks(count, [&](unsigned t, size_t i) {
            const int64_t number = first + static_cast<int64_t>(i);
            const int64_t id = ids[static_cast<size_t>(number)];
            for (const IndexEntry& key : PairKeys::of(simulate(number, false).index.entries))
                if (key.code >= lo && key.code <= hi) found[t].push_back({key.code, id, key.time});
        });
        // Songs come in id order, so a stable sort by key alone leaves them sorted.
        size_t total = 0;
        for (const auto& part : found) total += part.size();
        std::vector<uint32_t> start(hi - lo + 2, 0);
        for (const auto& part : found)
            for (const KeyPosting& posting : part) ++start[posting.code - lo + 1];
        for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
        out.resize(total);
        for (auto& part : found) {
            for (const KeyPosting& posting : part) out[start[posting.code - lo]++] = posting;
            std::vector<KeyPosting>().swap(part);
        }
        malloc_trim(0);
        std::fprintf(stderr, "\rkeys: range %zu", ++asked);
    });
    std::fprintf(stderr, "\nrecords %.1f s, keys %.1f s\n", std::chrono::duration<double>(recordsDone - started).count(),
                 std::chrono::duration<double>(Clock::now() - recordsDone).count());
    double total = 0;
    for (double part : seconds) total += part;
    return total;
}

// The catalog as the matcher sees it, with the time each stage spends waiting on it
// (the rest of a query's time is the matcher's own: weights, verification, the decision).
class TimedSource : public MatchSource {
    template <class Work>
    auto timed(size_t stage, Work&& work) const {
        const auto begin = Clock::now();
        auto result = work();
        nanoseconds[stage] += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
        ++calls[stage];
        return result;
    }
    const MatchSource& inner;
    mutable std::array<std::atomic<int64_t>, 3> nanoseconds{};
    mutable std::array<std::atomic<int64_t>, 3> calls{};
    mutable std::atomic<int64_t> unitsAsked{0};  // song time the excerpts cover

public:
    explicit TimedSource(const MatchSource& source) : inner(source) {}
    CatalogTotals totals() const override { return inner.totals(); }
    std::vector<uint32_t> codeCounts(const std::vector<uint32_t>& codes) const override { return inner.codeCounts(codes); }
    QueryStart start(const QueryAnalysis& query, const std::vector<uint32_t>& codes) const override {
        return timed(0, [&] { return inner.start(query, codes); });
    }
    std::vector<Candidate> candidates(const QueryAnalysis& query, const std::vector<float>& weights,
                                      const std::vector<uint32_t>& counts, size_t limit, size_t budget) const override {
        return timed(1, [&] { return inner.candidates(query, weights, counts, limit, budget); });
    }
    std::vector<Candidate> candidatesFrom(const QueryStart& begun, const QueryAnalysis& query,
                                          const std::vector<float>& weights, size_t limit, size_t budget) const override {
        return timed(1, [&] { return inner.candidatesFrom(begun, query, weights, limit, budget); });
    }
    bool offsetsApproximate() const override { return inner.offsetsApproximate(); }
    std::vector<TrackExcerpt> excerpts(const std::vector<ExcerptRequest>& requests,
                                       const std::vector<uint32_t>& codes) const override {
        for (const ExcerptRequest& request : requests) unitsAsked += request.to - request.from;
        return timed(2, [&] { return inner.excerpts(requests, codes); });
    }
    // Mean milliseconds a query spends in each stage, since the last reset.
    std::array<double, 3> means(size_t queries) const {
        std::array<double, 3> result{};
        for (size_t i = 0; i < 3; ++i)
            result[i] = queries ? static_cast<double>(nanoseconds[i]) / 1e6 / static_cast<double>(queries) : 0;
        return result;
    }
    // Calls of the excerpts stage a query (more than one: the whole-song search ran) and
    // the seconds of song they read.
    std::pair<double, double> excerptReads(size_t queries) const {
        if (!queries) return {0, 0};
        const double n = static_cast<double>(queries);
        return {static_cast<double>(calls[2].load()) / n, static_cast<double>(unitsAsked.load()) * kUnit / n};
    }
    void reset() {
        for (size_t i = 0; i < 3; ++i) nanoseconds[i] = calls[i] = 0;
        unitsAsked = 0;
    }

};

struct Outside {
    std::string song;
    std::vector<float> pcm;
};

// The development set's songs of `part` that its catalog leaves out, decoded.
std::vector<Outside> outsideSongs(const std::string& manifest, const std::string& part) {
    std::vector<Outside> songs;
    std::ifstream in(manifest);
    if (!in) return songs;
    const auto doc = nlohmann::json::parse(in);
    const std::string pcm = std::string(std::getenv("HOME")) + "/.cache/kestrel-eval/pcm/";
    for (const auto& t : doc["tracks"])
        if (t["part"] == part && t.contains("in_catalog") && !t["in_catalog"].get<bool>()) {
            Outside song{t["song"], eval::readRaw(pcm + t["sha256"].get<std::string>() + ".f32")};
            if (!song.pcm.empty()) songs.push_back(std::move(song));
        }
    return songs;
}

// How many equally common values a list of keys acts like: (sum of counts)^2 / sum of
// counts^2, the number that gives the same chance that two postings share a key.
double actsAs(std::vector<uint32_t> keys) {
    std::sort(keys.begin(), keys.end());
    double sum = 0, squares = 0;
    for (size_t i = 0; i < keys.size();) {
        size_t end = i;
        while (end < keys.size() && keys[end] == keys[i]) ++end;
        const double n = static_cast<double>(end - i);
        sum += n;
        squares += n * n;
        i = end;
    }
    return squares > 0 ? sum * sum / squares : 0;
}

// The simulation's rates beside the development set's tuning part (134 songs in its
// catalog, measured with the indexer and keys of this kestrel): 262 entries and 310 keys
// a second, codes acting as about 94,000 values and keys as 720,000.
void printSimulation() {
    double seconds = 0, entries = 0, keys = 0;
    std::vector<uint32_t> codes, pairs;
    for (int64_t n = 1; n <= 134; ++n) {
        const Song song = simulate(n);
        seconds += song.info.durationSeconds;
        entries += static_cast<double>(song.index.entries.size());
        for (const IndexEntry& entry : song.index.entries) codes.push_back(entry.code);
        for (const IndexEntry& key : PairKeys::of(song.index.entries)) pairs.push_back(key.code);
    }
    keys = static_cast<double>(pairs.size());
    std::printf("simulated (134 songs): %.0f entries and %.0f keys a second, codes acting as %.0f values and keys as "
                "%.0f (real: 262, 310, 94000, 720000)\n",
                entries / seconds, keys / seconds, actsAs(codes), actsAs(pairs));
}

constexpr const char* kUsage =
    "usage: postgres_catalog_bench [--sizes 10000,30000,100000] [--shards 2] [--clients 16]\n"
    "    [--queries 4000] [--outside 10000] [--data DIR] [--manifest eval/devset.json] [--part-units 128]\n"
    "    [--buffers 2GB] [--row-postings 64] [--compact yes|no|only|last] [--front-options OPTIONS]\n"
    "    [--settings LINES] [--rebuffer SIZE,...] [--live SONGS] [--range-postings N] [--read-ahead N]\n"
    "    [--statistics 1] [--versus KNOBS]\n"
    "Starts its own PostgreSQL servers under --data and runs for up to an hour.\n";
}  // namespace

int main(int argc, char** argv) {
    // A run takes up to an hour and starts servers: a mistyped command must not start one.
    if (const int stop = eval::stopBeforeOptions(argc, argv, kUsage); stop >= 0) return stop;
    // A run is often into a file: each row shows as it ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<size_t> sizes = {10000, 30000, 100000};
    size_t shardCount = 2, clients = 16, queries = 4000, outside = 10000, liveSongs = 5;
    size_t rangePostings = 50000000;
    PostgresTuning frontTuning;  // the front end's
    std::string data = "/work/pgbench-data", manifest = "eval/devset.json";
    PostgresTuning made;  // the catalog's, as the first writer makes it
    std::string buffers = "2GB";  // each server's shared_buffers
    std::string compactAs = "yes";  // no, yes (queries before and after), only (after)
    std::string frontOptions, extraSettings;
    std::vector<std::string> rebuffer;
    std::string versus;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--sizes") {
            sizes.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
        } else if (flag == "--shards") shardCount = std::stoul(value);
        else if (flag == "--live") liveSongs = std::stoul(value);
        else if (flag == "--range-postings") rangePostings = std::stoul(value);
        else if (flag == "--read-ahead") frontTuning.keyReadAhead = std::stoi(value);
        else if (flag == "--clients") clients = std::stoul(value);
        else if (flag == "--queries") queries = std::stoul(value);
        else if (flag == "--outside") outside = std::stoul(value);
        else if (flag == "--data") data = value;
        else if (flag == "--manifest") manifest = value;
        else if (flag == "--buffers") buffers = value;
        else if (flag == "--part-units") made.partUnits = static_cast<uint32_t>(std::stoul(value));
        else if (flag == "--row-postings") made.postingsPerRow = std::stoul(value);
        else if (flag == "--compact") compactAs = value;
        else if (flag == "--front-options") frontOptions = value;
        else if (flag == "--settings") extraSettings = value;
        else if (flag == "--versus") versus = value;
        else if (flag == "--statistics") {
            printSimulation();
            return 0;
        }
        else if (flag == "--rebuffer") {
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) rebuffer.push_back(item);
        }
        else {
            std::fprintf(stderr, "unknown option %s\n%s", flag.c_str(), kUsage);
            return 2;
        }
    }
    if (const std::string why = test::PostgresServers::unavailable(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    printSimulation();
    Log::setStderrEnabled(false);
    std::filesystem::create_directories(data);
    setenv("TMPDIR", data.c_str(), 1);
    // Ctrl-C or SIGTERM stops the servers and removes their folders before the program ends.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A benchmark's own servers: no fsync, no waiting for the log; buffers for a machine
    // shared by all of them; little log kept, since compacting holds the key index twice.
    const std::string settings = "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                                 "shared_buffers = " + buffers + "\nmax_connections = 300\nmax_wal_size = 1GB\n"
                                 "checkpoint_timeout = 30min\nmaintenance_work_mem = 512MB\n" + extraSettings + "\n";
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
    const std::string records = servers.url(recordServer, "records");
    PostgresCatalog writer(records, shards, made);
    // A front end's shard sessions with libpq's `options` (server settings for its
    // statements), when asked for: shard URLs with "?options=...".
    auto frontWith = [&](const std::string& options) {
        std::vector<std::string> urls = shards;
        if (!options.empty()) {
            std::string encoded;
            for (char c : options) encoded += c == ' ' ? std::string("%20") : c == '=' ? std::string("%3D") : std::string(1, c);
            for (std::string& url : urls) url += "?options=" + encoded;
        }
        return std::make_unique<PostgresCatalog>(records, urls, frontTuning);
    };
    std::unique_ptr<PostgresCatalog> front = frontWith("");
    const MatcherTuning tuning = eval::tuningFromEnvironment();  // KESTREL_TUNING, for comparisons
    const MatcherTuning versusTuning = eval::tuningFrom(versus);

    // Load and live ingest in times real time (all threads; one song at a time), the
    // front end's memory before the queries and at their peak. `layout`: the key
    // segments as loaded, after compacting, and the variants asked for.
    std::printf("%8s %-10s %9s %9s %9s %9s %8s %8s %9s %7s %7s %8s %8s\n", "songs", "layout", "load x", "live x",
                "records", "keys", "p50 ms", "p99 ms", "queries/s", "named", "found", "idle MB", "peak MB");
    std::vector<int64_t> ids;
    int64_t stored = 0;
    size_t rowsMeasured = 0;
    // Asks `queries` queries of stored songs from `clients` threads at once through
    // `catalog`; prints one row.
    auto measureWith = [&](const MatcherTuning& knobs, const PostgresCatalog& catalog, const char* layout, double loadX,
                           double liveX) {
        // Each row asks other songs: the same queries again would find the pages the row
        // before read still in the page cache. The queries are made before the clock starts:
        // simulating their songs would take the servers' cores.
        const size_t seed = static_cast<size_t>(stored) + 1000003 * rowsMeasured++;
        std::vector<std::pair<int64_t, std::vector<FPCode>>> asks(queries);
        inBlocks(queries, [&](unsigned, size_t q) {
            Random random(q + 17 * seed);
            const int64_t number = 1 + static_cast<int64_t>(random.below(static_cast<uint32_t>(stored)));
            const Song song = simulate(number);
            const uint32_t units = static_cast<uint32_t>(song.info.durationSeconds / kUnit);
            asks[q] = {number, queryOf(song, random.below(units - kQueryUnits), random)};
        });
        TimedSource timedFront(catalog);
        resetPeakMemory();
        const double before = residentMegabytes().first;
        std::vector<double> times;
        std::mutex timesLock;
        std::atomic<size_t> asked{0}, named{0}, found{0};
        const auto busyBefore = machineBusy();
        const auto queryStart = Clock::now();
        std::vector<std::thread> workers;
        for (size_t c = 0; c < clients; ++c)
            workers.emplace_back([&] {
                std::vector<double> mine;
                for (size_t q; (q = asked++) < queries;) {
                    const auto& [number, query] = asks[q];
                    const auto begin = Clock::now();
                    std::vector<TrackExcerpt> excerpts;
                    const std::vector<CandidateReport> reports = Matcher::rank(timedFront, query, knobs, &excerpts);
                    const std::vector<Match> matches = Matcher::decide(reports, excerpts, knobs);
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                    const int64_t id = ids[static_cast<size_t>(number)];
                    named += !matches.empty() && matches[0].id == id;
                    found += std::any_of(reports.begin(), reports.end(), [&](const CandidateReport& r) { return r.id == id; });
                }
                std::lock_guard guard(timesLock);
                times.insert(times.end(), mine.begin(), mine.end());
            });
        for (auto& worker : workers) worker.join();
        const double querySeconds = std::chrono::duration<double>(Clock::now() - queryStart).count();
        const auto busyAfter = machineBusy();
        const double frontPeak = residentMegabytes().second;

        double recordBytes = std::stod(servers.psql(recordServer, "records", "SELECT pg_database_size('records')"));
        double keyBytes = 0;
        for (int server : shardServers) keyBytes += std::stod(servers.psql(server, "keys", "SELECT pg_database_size('keys')"));
        const double songs = static_cast<double>(stored);
        std::printf("%8zu %-10s %9.0f %9.0f %7.0fKB %7.0fKB %8.2f %8.2f %9.0f %6.1f%% %6.1f%% %8.0f %8.0f\n",
                    static_cast<size_t>(stored), layout, loadX, liveX, recordBytes / songs / 1e3, keyBytes / songs / 1e3,
                    percentile(times, 0.5), percentile(times, 0.99), static_cast<double>(queries) / querySeconds,
                    100.0 * static_cast<double>(named) / static_cast<double>(queries),
                    100.0 * static_cast<double>(found) / static_cast<double>(queries), before, frontPeak);
        const std::array<double, 3> stages = timedFront.means(queries);
        const auto [excerptCalls, excerptSeconds] = timedFront.excerptReads(queries);
        std::printf("%8s a query's mean: %.2f ms counts and key rows, %.2f ms candidate stage, %.2f ms excerpts,"
                    " %.2f ms the rest (of %.2f); excerpts read %.2f times a query, %.0f s of song\n", "", stages[0],
                    stages[1], stages[2], mean(times) - stages[0] - stages[1] - stages[2], mean(times), excerptCalls,
                    excerptSeconds);
        const double perQuery = 1e3 / static_cast<double>(queries);
        std::printf("%8s the machine meanwhile: %.1f of %u cores busy (%.1f waiting on the disk); a query took %.1f ms"
                    " of a core, %.1f of them the front end's\n", "", (busyAfter.machine - busyBefore.machine) / querySeconds,
                    std::thread::hardware_concurrency(), (busyAfter.disk - busyBefore.disk) / querySeconds,
                    perQuery * (busyAfter.machine - busyBefore.machine), perQuery * (busyAfter.front - busyBefore.front));
        std::fflush(stdout);
    };
    auto measure = [&](const PostgresCatalog& catalog, const char* layout, double loadX, double liveX) {
        measureWith(tuning, catalog, layout, loadX, liveX);
    };
    // The row, and with --versus the same again with those knobs, in turns first and second.
    size_t pairsMeasured = 0;
    auto measureBoth = [&](const PostgresCatalog& catalog, const std::string& layout, double loadX, double liveX) {
        if (versus.empty()) return measure(catalog, layout.c_str(), loadX, liveX);
        const std::string other = layout + " vs";
        const bool versusFirst = pairsMeasured++ % 2 == 1;
        if (versusFirst) measureWith(versusTuning, catalog, other.c_str(), loadX, liveX);
        measure(catalog, layout.c_str(), loadX, liveX);
        if (!versusFirst) measureWith(versusTuning, catalog, other.c_str(), loadX, liveX);
    };
    auto segmentCount = [&] {
        size_t count = 0;
        for (int server : shardServers) count += std::stoul(servers.psql(server, "keys", "SELECT count(*) FROM segments"));
        return count;
    };
    for (size_t size : sizes) {
        const auto loadStart = Clock::now();
        const double audio = load(writer, stored + 1, static_cast<int64_t>(size), ids, rangePostings);
        const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
        stored = static_cast<int64_t>(size);

        // A few songs as a live ingest adds them: record, keys, merges.
        PostgresTuning liveTuning = made;
        liveTuning.maxSegments = 32;
        PostgresCatalog live(records, shards, liveTuning);
        const auto liveStart = Clock::now();
        double liveAudio = 0;
        for (size_t i = 0; i < liveSongs; ++i) {
            const Song song = simulate(++stored);
            ids.push_back(live.addTrack(song.info, song.index));
            liveAudio += song.info.durationSeconds;
        }
        const double liveSeconds = std::chrono::duration<double>(Clock::now() - liveStart).count();
        const double loadX = audio / loadSeconds, liveX = liveAudio / liveSeconds;

        const std::string loaded = std::to_string(segmentCount()) + " segs";
        const bool compacting = compactAs == "yes" || compactAs == "only" || (compactAs == "last" && size == sizes.back());
        if (compactAs != "only") measure(*front, loaded.c_str(), loadX, liveX);
        if (compacting) {
            // What `kestrel catalog compact` does: one segment a shard.
            const auto compactStart = Clock::now();
            int64_t postings = 0;
            for (const KeyCompaction& shard : writer.compactKeys()) postings += shard.kept;
            const double compactSeconds = std::chrono::duration<double>(Clock::now() - compactStart).count();
            std::printf("%8s compacted in %.1f s (%.1f million postings a second, vacuum included)\n", "", compactSeconds,
                        static_cast<double>(postings) / 1e6 / compactSeconds);
            measureBoth(*front, "compacted", loadX, liveX);
        }
        if (!frontOptions.empty()) measure(*frontWith(frontOptions), "options", loadX, liveX);
        // Where the record database's bytes go: the parts' rows, their index, the rest.
        const double songs = static_cast<double>(stored);
        const double recordBytes = std::stod(servers.psql(recordServer, "records", "SELECT pg_database_size('records')"));
        const double partBytes = std::stod(servers.psql(recordServer, "records", "SELECT pg_table_size('parts')"));
        const double partIndex = std::stod(servers.psql(recordServer, "records", "SELECT pg_indexes_size('parts')"));
        std::printf("%8s records: parts %.0f KB, their index %.0f KB, the rest %.0f KB a song\n", "",
                    partBytes / songs / 1e3, partIndex / songs / 1e3, (recordBytes - partBytes - partIndex) / songs / 1e3);
        // And the key rows': their table (with the room old rows left), their index, and
        // the rows' own bytes.
        double rowBytes = 0, rowIndex = 0, rowData = 0;
        for (int server : shardServers) {
            rowBytes += std::stod(servers.psql(server, "keys", "SELECT pg_table_size('packed_rows')"));
            rowIndex += std::stod(servers.psql(server, "keys", "SELECT pg_indexes_size('packed_rows')"));
            rowData += std::stod(servers.psql(server, "keys", "SELECT sum(pg_column_size(packed_rows.*)) FROM packed_rows"));
        }
        std::printf("%8s keys: table %.0f KB, its index %.0f KB, live rows %.0f KB a song\n", "", rowBytes / songs / 1e3,
                    rowIndex / songs / 1e3, rowData / songs / 1e3);
        std::fflush(stdout);
    }
    // The largest catalog again with other buffers: every server restarted with them.
    for (const std::string& size : rebuffer) {
        front.reset();
        // SHARDS/RECORDS gives the shard servers and the record server buffers of their own;
        // ":warm" reads the shards' key rows into their buffers before the queries.
        const auto colon = size.find(':');
        const bool prewarm = colon != std::string::npos && size.substr(colon + 1) == "warm";
        const std::string both = size.substr(0, colon);
        const auto slash = both.find('/');
        const std::string shardSize = both.substr(0, slash);
        const std::string recordSize = slash == std::string::npos ? both : both.substr(slash + 1);
        for (int server : shardServers) servers.restart(server, "shared_buffers = " + shardSize);
        servers.restart(recordServer, "shared_buffers = " + recordSize);
        if (prewarm) {
            // The key rows read into the shards' buffers at once (the compacted rows are the
            // table's last pages, so they are what stays when it is larger than the buffers).
            const auto warmStart = Clock::now();
            std::vector<std::thread> warming;
            for (int server : shardServers)
                warming.emplace_back([&, server] {
                    servers.psql(server, "keys", "CREATE EXTENSION IF NOT EXISTS pg_prewarm");
                    servers.psql(server, "keys", "SELECT pg_prewarm('packed_rows')");
                    servers.psql(server, "keys",
                                 "SELECT sum(pg_prewarm(indexrelid)) FROM pg_index WHERE indrelid = 'packed_rows'::regclass");
                });
            for (auto& thread : warming) thread.join();
            std::printf("%8s key rows read into the shards' buffers in %.1f s\n", "",
                        std::chrono::duration<double>(Clock::now() - warmStart).count());
        }
        front = frontWith("");
        const std::string layout = "buf " + size;
        measureBoth(*front, layout, 0, 0);
        if (!frontOptions.empty()) measure(*frontWith(frontOptions), (layout + "+o").c_str(), 0, 0);
    }

    // Songs that are not in the catalog must not be named: real ones (clean and noisy,
    // 10 and 20 s, from every part of them) and simulated ones.
    const std::vector<Outside> real = outsideSongs(manifest, "test");
    struct Job {
        size_t song;
        double seconds;
        double snr;  // 99: clean
        unsigned seed;
    };
    std::vector<Job> jobs;
    const size_t realQueries = real.empty() ? 0 : outside / 2;
    for (size_t j = 0; j < realQueries; ++j)
        jobs.push_back({j % real.size(), j % 2 ? 20.0 : 10.0, std::array<double, 4>{99, 10, 5, 0}[(j / 2) % 4],
                        static_cast<unsigned>(j)});
    std::atomic<size_t> next{0}, falseReal{0}, falseSimulated{0};
    std::vector<std::thread> workers;
    const size_t simulatedQueries = outside - realQueries;
    // What such a query costs: nothing is sure of it, so the first songs are searched whole.
    std::mutex timesLock;
    std::vector<double> outsideMs;
    const auto timedIdentify = [&](const Matcher& matcher, const std::vector<FPCode>& codes) {
        const auto begin = Clock::now();
        const bool named = !matcher.identify(codes).empty();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        const std::lock_guard<std::mutex> hold(timesLock);
        outsideMs.push_back(ms);
        return named;
    };
    for (size_t c = 0; c < clients; ++c)
        workers.emplace_back([&] {
            const Matcher matcher(static_cast<const MatchSource&>(*front), tuning);
            for (size_t j; (j = next++) < jobs.size() + simulatedQueries;) {
                if (j < jobs.size()) {
                    const Job& job = jobs[j];
                    const std::vector<float>& pcm = real[job.song].pcm;
                    const size_t length = static_cast<size_t>(job.seconds * 11025);
                    if (pcm.size() <= length) continue;
                    std::mt19937 random(job.seed);
                    const size_t start = std::uniform_int_distribution<size_t>(0, pcm.size() - length)(random);
                    std::vector<float> excerpt(pcm.begin() + static_cast<std::ptrdiff_t>(start),
                                               pcm.begin() + static_cast<std::ptrdiff_t>(start + length));
                    if (job.snr < 99) eval::addNoise(excerpt, job.snr, random);
                    falseReal += timedIdentify(matcher, eval::codesOf(excerpt));
                } else {
                    // A song never stored: numbers past the catalog's.
                    Random random(j);
                    const Song song = simulate(stored + 1000 + static_cast<int64_t>(j));
                    const uint32_t units = static_cast<uint32_t>(song.info.durationSeconds / kUnit);
                    falseSimulated += timedIdentify(matcher, queryOf(song, random.below(units - kQueryUnits), random));
                }
            }
        });
    for (auto& worker : workers) worker.join();
    std::printf("songs not in the catalog of %lld: %zu false names among %zu real queries (%zu songs of the test part),"
                " %zu among %zu simulated\n",
                static_cast<long long>(stored), falseReal.load(), jobs.size(), real.size(), falseSimulated.load(),
                simulatedQueries);
    if (!outsideMs.empty()) {
        std::sort(outsideMs.begin(), outsideMs.end());
        std::printf("  their service time: p50 %.2f ms, p99 %.2f ms (%zu clients)\n", outsideMs[outsideMs.size() / 2],
                    outsideMs[std::min(outsideMs.size() - 1, outsideMs.size() * 99 / 100)], clients);
    }
    return 0;
}
