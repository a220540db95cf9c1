// The identification service's two costs: ingesting a song (decoding, the whole song's
// and every restart window's onsets and codes, storing) in multiples of real time per
// core, and answering one query on a catalog of 10,000 songs (99th percentile), with the
// index's size per hour of audio.
//
// Real songs come from Debian's music packages when installed (scripts/install-deps
// --music), else from synthesised ones. The 10,000 songs that Debian cannot give are
// simulated: per band, onset gaps are drawn from the real songs' gaps, hashed into codes
// exactly as the generator does, and spread over restart variants until each second
// holds as many index entries and onsets as a real song's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <glob.h>
#include <map>
#include <atomic>
#include <random>
#include <thread>

#include "platform/MonoFileDecoder.h"
#include "codegen/AudioBufferInput.h"
#include "codegen/CodeGenerator.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/Whitening.h"
#include "platform/Log.h"
#include "service/CodeStringDecoder.h"
#include "service/Matcher.h"
#include "service/SongIngester.h"
#include "service/SqliteCatalog.h"
#include "tests/Fixtures.h"
#include "tests/SongSynth.h"

namespace {

using namespace kestrel;

std::vector<std::string> filesMatching(std::initializer_list<const char*> patterns) {
    std::vector<std::string> files;
    for (const char* pattern : patterns) {
        glob_t found{};
        if (glob(pattern, 0, nullptr, &found) == 0)
            for (size_t i = 0; i < found.gl_pathc; ++i) files.push_back(found.gl_pathv[i]);
        globfree(&found);
    }
    return files;
}

std::vector<std::string> realSongs() {
    return filesMatching({"/usr/share/hyperrogue/music/*.ogg", "/usr/share/games/asc/music/*.mp3"});
}

// Songs that are not in the catalog: what they are named counts as a false match.
std::vector<std::string> outsideSongs() { return filesMatching({"/usr/share/scummvm/drascula/audio/*.ogg"}); }

// A folder of songs to ingest, the same for the whole run.
struct Songs {
    test::TempDir dir;
    std::vector<std::string> files;
    double seconds = 0;
    Songs() {
        Log::setStderrEnabled(false);
        files = realSongs();
        if (files.empty()) {
            for (unsigned i = 0; i < 8; ++i) {
                const auto path = dir / ("song" + std::to_string(i) + ".wav");
                test::makeSong(path, 90.0, 300 + i);
                files.push_back(path.string());
            }
        }
        for (const auto& file : files) {
            std::vector<float> pcm;
            if (decodeFileToMono(file, pcm, CodeGenerator::kMaxSamples)) seconds += pcm.size() / 11025.0;
        }
    }
};

Songs& songs() {
    static Songs instance;
    return instance;
}

// Ingest: every song into a fresh catalog, one thread.
void IngestSongs(benchmark::State& state) {
    Songs& all = songs();
    double bytesPerHour = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        {
            auto catalog = openCatalog(dir / "catalog.sqlite");
            SongIngester ingester(*catalog);
            state.ResumeTiming();
            for (const auto& file : all.files) {
                const auto prepared = ingester.prepare(file);
                if (prepared.outcome == SongIngester::Prepared::Outcome::Ready) ingester.store(prepared);
            }
            state.PauseTiming();
            const CatalogStats stats = catalog->stats();
            bytesPerHour = stats.fileBytes / (stats.totalSeconds / 3600.0);
        }
        state.ResumeTiming();
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(all.seconds * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    state.counters["MB_per_hour"] = bytesPerHour / 1e6;
    state.counters["songs"] = static_cast<double>(all.files.size());
}
BENCHMARK(IngestSongs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The real songs' index, and what the simulated ones are drawn from.
struct RealIndex {
    std::vector<TrackInfo> infos;
    std::vector<TrackIndex> indexes;
    std::array<std::vector<uint32_t>, 8> gaps;  // whole-song onset gaps per band, in units
    double entriesPerSecond = 0;
    double onsetsPerSecond = 0;
    std::vector<std::vector<FPCode>> queries;  // ten-second excerpts, as a client sends them
    std::vector<int64_t> queryTruth;  // 0: a song not in the catalog
};

RealIndex& realIndex() {
    static RealIndex real = [] {
        RealIndex r;
        const TrackIndexer indexer;
        std::mt19937 random(5);
        double seconds = 0;
        size_t entries = 0, onsets = 0;
        // Ten ten-second excerpts of a song, as a client sends them.
        auto addExcerpts = [&](const std::vector<float>& pcm, int64_t truth) {
            for (int q = 0; q < 10; ++q) {
                const size_t start = std::uniform_int_distribution<size_t>(0, pcm.size() - 11025 * 10)(random);
                const CodeGenerator generator(pcm.data() + start, 11025 * 10, 0);
                r.queries.push_back(CodeStringDecoder::decode(generator.getCodeString()));
                r.queryTruth.push_back(truth);
            }
        };
        for (const auto& file : songs().files) {
            std::vector<float> pcm;
            if (!decodeFileToMono(file, pcm, CodeGenerator::kMaxSamples) || pcm.size() < 11025 * 20) continue;
            TrackInfo info;
            info.id = static_cast<int64_t>(r.infos.size()) + 1;
            info.artist = "real";
            info.title = file;
            info.durationSeconds = pcm.size() / 11025.0;
            TrackIndex index = indexer.index(pcm.data(), pcm.size());
            std::array<std::vector<uint32_t>, 8> whole;
            for (const OnsetMark& mark : index.onsets)
                if (mark.inWholeSong) whole[mark.band].push_back(mark.time);
            for (unsigned b = 0; b < 8; ++b)
                for (size_t i = 1; i < whole[b].size(); ++i) r.gaps[b].push_back(whole[b][i] - whole[b][i - 1]);
            seconds += info.durationSeconds;
            entries += index.entries.size();
            onsets += index.onsets.size();
            addExcerpts(pcm, info.id);
            r.infos.push_back(info);
            r.indexes.push_back(std::move(index));
        }
        for (const auto& file : outsideSongs()) {
            std::vector<float> pcm;
            if (!decodeFileToMono(file, pcm, CodeGenerator::kMaxSamples) || pcm.size() < 11025 * 20) continue;
            addExcerpts(pcm, 0);
        }
        r.entriesPerSecond = entries / seconds;
        r.onsetsPerSecond = onsets / seconds;
        return r;
    }();
    return real;
}

// The real songs first, then simulated ones, made when the matcher loads them.
class SimulatedCatalog : public Catalog {
public:
    explicit SimulatedCatalog(size_t total) : count(total) {}

    int64_t addTrack(const TrackInfo&, const TrackIndex&) override { throw std::logic_error("read-only"); }
    std::optional<TrackInfo> findByDigest(const std::string&) override { return std::nullopt; }
    std::optional<TrackInfo> track(int64_t id) override { return info(id); }
    bool removeTrack(int64_t) override { return false; }
    std::vector<TrackInfo> listTracks() override { return {}; }
    std::vector<int64_t> trackIds() override {
        std::vector<int64_t> ids(count);
        for (size_t i = 0; i < count; ++i) ids[i] = static_cast<int64_t>(i) + 1;
        return ids;
    }
    CatalogStats stats() override { return {}; }
    int64_t changeCounter() override { return 1; }

    void forEachTrackAfter(int64_t afterId, const std::function<void(const TrackInfo&, TrackIndex&&)>& visit) override {
        const RealIndex& real = realIndex();
        const int64_t last = static_cast<int64_t>(count);
        for (int64_t id = afterId + 1; id <= last && id <= static_cast<int64_t>(real.infos.size()); ++id) {
            TrackIndex copy = real.indexes[static_cast<size_t>(id - 1)];
            visit(real.infos[static_cast<size_t>(id - 1)], std::move(copy));
            afterId = id;
        }
        // Simulated songs in batches made on all cores.
        constexpr int64_t kBatch = 256;
        for (int64_t first = afterId + 1; first <= last; first += kBatch) {
            const int64_t end = std::min(last + 1, first + kBatch);
            std::vector<TrackIndex> batch(static_cast<size_t>(end - first));
            std::vector<double> lengths(batch.size());
            std::atomic<int64_t> next{first};
            std::vector<std::thread> workers;
            for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
                workers.emplace_back([&] {
                    for (int64_t id; (id = next++) < end;) {
                        const size_t slot = static_cast<size_t>(id - first);
                        lengths[slot] = info(id).durationSeconds;
                        batch[slot] = simulate(id, lengths[slot]);
                    }
                });
            }
            for (auto& worker : workers) worker.join();
            for (size_t i = 0; i < batch.size(); ++i) {
                simulatedSeconds += lengths[i];
                visit(info(first + static_cast<int64_t>(i)), std::move(batch[i]));
            }
        }
    }

    double simulatedSeconds = 0;

private:
    static TrackInfo info(int64_t id) {
        TrackInfo result;
        result.id = id;
        result.artist = "simulated";
        result.title = std::to_string(id);
        std::mt19937 random(static_cast<unsigned>(id));
        result.durationSeconds = std::uniform_real_distribution<double>(150.0, 300.0)(random);
        return result;
    }

    static TrackIndex simulate(int64_t id, double seconds) {
        const RealIndex& real = realIndex();
        std::mt19937 random(static_cast<unsigned>(id) * 7919u);
        const uint32_t end = static_cast<uint32_t>(seconds / 0.023);
        TrackIndex index;
        index.windowSpacingSeconds = 0.25;
        const size_t wantedEntries = static_cast<size_t>(real.entriesPerSecond * seconds);
        const size_t wantedOnsets = static_cast<size_t>(real.onsetsPerSecond * seconds);
        std::array<std::vector<uint32_t>, 8> base;
        for (unsigned b = 0; b < 8; ++b) {
            if (real.gaps[b].empty()) continue;
            std::uniform_int_distribution<size_t> pick(0, real.gaps[b].size() - 1);
            for (uint32_t t = static_cast<uint32_t>(pick(random) % 200); t < end; t += std::max(16u, real.gaps[b][pick(random)]))
                base[b].push_back(t);
        }
        // Restart variants: each drops a few onsets, as restarted detectors do.
        std::bernoulli_distribution drop(0.2);
        for (int variant = 0; variant < 32 && index.entries.size() < wantedEntries; ++variant) {
            for (unsigned b = 0; b < 8; ++b) {
                std::vector<uint32_t> onsets;
                for (uint32_t t : base[b])
                    if (variant == 0 || !drop(random)) onsets.push_back(t);
                for (uint32_t t : onsets) index.onsets.push_back({t, static_cast<uint8_t>(b), true, 0, end});
                for (size_t a = 0; a + 2 < onsets.size(); ++a) {
                    static constexpr int kTriples[6][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {0, 1, 4}, {0, 2, 4}, {0, 3, 4}};
                    const size_t available = std::min<size_t>(onsets.size() - a, 5);
                    for (int k = 0; k < 6; ++k) {
                        if (static_cast<size_t>(kTriples[k][2]) >= available) continue;
                        const uint32_t q1 = onsets[a + kTriples[k][1]] - onsets[a + kTriples[k][0]];
                        const uint32_t q2 = onsets[a + kTriples[k][2]] - onsets[a + kTriples[k][1]];
                        index.entries.push_back({static_cast<uint32_t>(Fingerprint::hashGaps(q1, q2, b)), onsets[a]});
                    }
                }
            }
            if (variant % 4 == 0 || index.entries.size() >= wantedEntries) {
                std::sort(index.entries.begin(), index.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
                    return x.time != y.time ? x.time < y.time : x.code < y.code;
                });
                index.entries.erase(std::unique(index.entries.begin(), index.entries.end()), index.entries.end());
            }
        }
        if (index.entries.size() > wantedEntries) {
            std::shuffle(index.entries.begin(), index.entries.end(), random);
            index.entries.resize(wantedEntries);
            std::sort(index.entries.begin(), index.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
                return x.time != y.time ? x.time < y.time : x.code < y.code;
            });
        }
        std::sort(index.onsets.begin(), index.onsets.end(), [](const OnsetMark& x, const OnsetMark& y) {
            return x.time != y.time ? x.time < y.time : x.band < y.band;
        });
        index.onsets.erase(std::unique(index.onsets.begin(), index.onsets.end(),
                                       [](const OnsetMark& x, const OnsetMark& y) { return x.time == y.time && x.band == y.band; }),
                           index.onsets.end());
        if (index.onsets.size() > wantedOnsets * 2) index.onsets.resize(wantedOnsets * 2);
        return index;
    }

    size_t count;
};

void IdentifyAmong10000Songs(benchmark::State& state) {
    const RealIndex& real = realIndex();
    SimulatedCatalog catalog(10000);
    const auto loadStart = std::chrono::steady_clock::now();
    const Matcher matcher(catalog);
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    std::vector<double> times;
    size_t index = 0, right = 0, asked = 0, outsideNamed = 0, outsideAsked = 0;
    for (auto _ : state) {
        const size_t q = index++ % real.queries.size();
        const auto start = std::chrono::steady_clock::now();
        const auto matches = matcher.identify(real.queries[q]);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (real.queryTruth[q] == 0) {
            ++outsideAsked;
            outsideNamed += !matches.empty();
        } else {
            ++asked;
            right += !matches.empty() && matches[0].id == real.queryTruth[q];
        }
        benchmark::DoNotOptimize(matches);
    }
    std::sort(times.begin(), times.end());
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["named_right"] = static_cast<double>(right) / static_cast<double>(std::max<size_t>(1, asked));
    // Excerpts of songs not in the catalog (drascula-music, when installed) that got a name.
    state.counters["outside_named"] = static_cast<double>(outsideNamed);
    state.counters["outside_asked"] = static_cast<double>(outsideAsked);
    state.counters["songs"] = static_cast<double>(matcher.trackCount());
    state.counters["load_s"] = loadSeconds;
    state.counters["simulated_hours"] = catalog.simulatedSeconds / 3600.0;
}
BENCHMARK(IdentifyAmong10000Songs)->Unit(benchmark::kMillisecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
