// The identification service's two costs: ingesting a song (decoding, the whole song's
// and every restart window's onsets and codes, storing) in multiples of real time per
// core, and answering one query on a catalog of 10,000 songs (99th percentile), with the
// index's size per hour of audio.
//
// The real songs are the catalog of one part of the development set, as eval/run_eval.py
// leaves it in its work folder (KESTREL_EVAL_WORK, default ~/.cache/kestrel-eval; part
// KESTREL_BENCH_PART, default tune), its songs outside the catalog asked as songs that are
// not in it; without that catalog, Debian's music packages when installed, else
// synthesised songs. The 10,000 songs that cannot be had are simulated: per band, runs of
// onset gaps are read from a real song's gaps, hashed into codes exactly as the generator
// does, and spread over restart variants until each second holds as many index entries
// and onsets as a real song's. How long a run goes on, and how many onsets a restart
// finds, are chosen so that simulated songs share codes with each other as often as the
// real ones do and hold as many index entries per second; both rates and both numbers of
// entries per second are printed beside the figures. KESTREL_TUNING sets matcher knobs
// for a comparison run beside the defaults (e.g. "firstVerified=0").
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "codegen/AudioBufferInput.h"
#include "codegen/CodeGenerator.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/Whitening.h"
#include "eval/EvalTools.h"
#include "platform/Log.h"
#include "platform/MonoFileDecoder.h"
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

// The development set's work folder and part (see eval/README.md).
struct DevSet {
    std::filesystem::path work;
    std::string part;
    std::filesystem::path catalog() const { return work / "catalogs" / (part + ".sqlite"); }
    std::filesystem::path pcm(const std::string& digest) const { return work / "pcm" / (digest + ".f32"); }
    bool present() const { return std::filesystem::exists(catalog()); }
};

const DevSet& devSet() {
    static const DevSet set = [] {
        DevSet d;
        const char* work = std::getenv("KESTREL_EVAL_WORK");
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        d.work = work ? std::filesystem::path(work)
                      : (cache ? std::filesystem::path(cache) : std::filesystem::path(home ? home : ".") / ".cache") /
                            "kestrel-eval";
        const char* part = std::getenv("KESTREL_BENCH_PART");
        d.part = part ? part : "tune";
        return d;
    }();
    return set;
}

std::vector<float> readRaw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<float> pcm(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
    return pcm;
}

// The development set's tracks of the part that are not in its catalog, decoded.
std::vector<std::filesystem::path> devSetOutside(const std::set<std::string>& catalogued) {
    std::ifstream in(std::filesystem::path(KESTREL_SOURCE_DIR) / "eval" / "devset.json");
    std::vector<std::filesystem::path> found;
    if (!in) return found;
    const auto manifest = nlohmann::json::parse(in);
    for (const auto& track : manifest["tracks"]) {
        const std::string digest = track["sha256"];
        if (track["part"] == devSet().part && !catalogued.count(digest)) found.push_back(devSet().pcm(digest));
    }
    return found;
}

std::vector<std::string> realSongs() {
    if (devSet().present()) {
        // A few of the part's songs are enough to time ingest.
        auto catalog = openCatalog(devSet().catalog());
        std::vector<std::string> files;
        for (const TrackInfo& info : catalog->listTracks())
            if (files.size() < 30 && std::filesystem::exists(info.sourcePath)) files.push_back(info.sourcePath);
        return files;
    }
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
    // One onset of a band after the one before: the gap in units, and whether the detector
    // run over the whole song found it (the restart windows find four times as many).
    struct Step {
        uint32_t gap;
        bool inWholeSong;
    };
    std::array<std::vector<Step>, 8> steps;  // of all real songs, per band
    // The same per song, in time order: the runs the simulated songs read.
    std::vector<std::array<std::vector<Step>, 8>> songSteps;
    double entriesPerSecond = 0;
    double onsetsPerSecond = 0;
    double codeSharing = 0;  // see sharedCodeRate
    // How the simulated songs are drawn; both chosen in realIndex.
    struct Knobs {
        double follow = 0;     // the chance that a run of one real song's onsets goes on
        double keepOther = 0;  // the share of the onsets not of the whole song's detector a restart finds
    } knobs;
    std::vector<std::vector<FPCode>> queries;  // ten-second excerpts, as a client sends them
    std::vector<int64_t> queryTruth;  // 0: a song not in the catalog
};

// How often songs share codes: the share of one song's distinct codes that a given other
// song holds too, over every song of `songs` and every song of `others` (not itself).
double sharedCodeRate(const std::vector<const TrackIndex*>& songs, const std::vector<const TrackIndex*>& others) {
    auto distinct = [](const TrackIndex& index) {
        std::vector<uint32_t> codes;
        for (const IndexEntry& entry : index.entries) codes.push_back(entry.code);
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        return codes;
    };
    std::unordered_map<uint32_t, uint32_t> holders;
    for (const TrackIndex* other : others)
        for (uint32_t code : distinct(*other)) ++holders[code];
    double sum = 0;
    for (const TrackIndex* song : songs) {
        const bool inOthers = std::find(others.begin(), others.end(), song) != others.end();
        const auto codes = distinct(*song);
        double shared = 0;
        for (uint32_t code : codes) {
            const auto found = holders.find(code);
            shared += found == holders.end() ? 0 : found->second - (inOthers ? 1 : 0);
        }
        sum += shared / std::max<size_t>(1, codes.size()) / static_cast<double>(others.size() - (inOthers ? 1 : 0));
    }
    return sum / static_cast<double>(std::max<size_t>(1, songs.size()));
}

TrackIndex simulate(const RealIndex& real, RealIndex::Knobs knobs, int64_t id, double seconds);

double simulatedSeconds(int64_t id) {
    std::mt19937 random(static_cast<unsigned>(id));
    return std::uniform_real_distribution<double>(150.0, 300.0)(random);
}

// Simulated songs of ids from `first` on, made on all cores.
std::vector<TrackIndex> simulateBatch(const RealIndex& real, RealIndex::Knobs knobs, int64_t first, size_t count) {
    std::vector<TrackIndex> batch(count);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < count;) {
                const int64_t id = first + static_cast<int64_t>(i);
                batch[i] = simulate(real, knobs, id, simulatedSeconds(id));
            }
        });
    for (auto& worker : workers) worker.join();
    return batch;
}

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
        auto addSong = [&](TrackInfo info, TrackIndex index) {
            info.id = static_cast<int64_t>(r.infos.size()) + 1;
            std::array<std::vector<RealIndex::Step>, 8> songSteps;
            std::array<uint32_t, 8> last{};
            for (const OnsetMark& mark : index.onsets) {  // in time order
                if (last[mark.band] > 0) songSteps[mark.band].push_back({mark.time - last[mark.band], mark.inWholeSong});
                last[mark.band] = mark.time;
            }
            for (unsigned b = 0; b < 8; ++b) r.steps[b].insert(r.steps[b].end(), songSteps[b].begin(), songSteps[b].end());
            seconds += info.durationSeconds;
            entries += index.entries.size();
            onsets += index.onsets.size();
            r.songSteps.push_back(std::move(songSteps));
            r.infos.push_back(info);
            r.indexes.push_back(std::move(index));
            return r.infos.back().id;
        };
        if (devSet().present()) {
            auto catalog = openCatalog(devSet().catalog());
            std::set<std::string> digests;
            catalog->forEachTrackAfter(0, [&](const TrackInfo& info, TrackIndex&& index) {
                const auto pcm = readRaw(devSet().pcm(info.digest));
                digests.insert(info.digest);
                const int64_t id = addSong(info, std::move(index));
                if (pcm.size() >= 11025 * 20) addExcerpts(pcm, id);
            });
            for (const auto& file : devSetOutside(digests)) {
                const auto pcm = readRaw(file);
                if (pcm.size() >= 11025 * 20) addExcerpts(pcm, 0);
            }
        } else {
            for (const auto& file : songs().files) {
                std::vector<float> pcm;
                if (!decodeFileToMono(file, pcm, CodeGenerator::kMaxSamples) || pcm.size() < 11025 * 20) continue;
                TrackInfo info;
                info.artist = "real";
                info.title = file;
                info.durationSeconds = pcm.size() / 11025.0;
                addExcerpts(pcm, addSong(info, indexer.index(pcm.data(), pcm.size())));
            }
            for (const auto& file : outsideSongs()) {
                std::vector<float> pcm;
                if (!decodeFileToMono(file, pcm, CodeGenerator::kMaxSamples) || pcm.size() < 11025 * 20) continue;
                addExcerpts(pcm, 0);
            }
        }
        r.entriesPerSecond = entries / seconds;
        r.onsetsPerSecond = onsets / seconds;
        std::vector<const TrackIndex*> songs;
        for (const auto& index : r.indexes) songs.push_back(&index);
        r.codeSharing = sharedCodeRate(songs, songs);
        // Per share of the other onsets found (more of them, more entries per second), the
        // run length whose simulated songs share codes as often as the real ones (longer
        // runs of one song share less: the steps drawn from all songs between runs are the
        // commonest ones); of those, the pair closest to the real songs on both counts.
        // Measured on a sample as large as the real catalog.
        double bestMiss = 1e9;
        for (double keepOther : {0.05, 0.1, 0.15, 0.2, 0.3}) {
            RealIndex::Knobs knobs{0, keepOther};
            double low = 0, high = 1, sharing = 0, postings = 0;
            for (int step = 0; step < 7; ++step) {
                knobs.follow = (low + high) / 2;
                const auto sample = simulateBatch(r, knobs, 1000000, std::max<size_t>(100, r.indexes.size()));
                std::vector<const TrackIndex*> simulated;
                double sampleSeconds = 0, sampleEntries = 0;
                for (size_t i = 0; i < sample.size(); ++i) {
                    simulated.push_back(&sample[i]);
                    sampleSeconds += simulatedSeconds(1000000 + static_cast<int64_t>(i));
                    sampleEntries += static_cast<double>(sample[i].entries.size());
                }
                sharing = sharedCodeRate(simulated, simulated);
                postings = sampleEntries / sampleSeconds;
                (sharing > r.codeSharing ? low : high) = knobs.follow;
            }
            const double miss = std::abs(std::log(sharing / r.codeSharing)) + std::abs(std::log(postings / r.entriesPerSecond));
            if (miss < bestMiss) {
                bestMiss = miss;
                r.knobs = knobs;
            }
        }
        return r;
    }();
    return real;
}

// Per band, runs of a real song's onsets (a different song per band), each run starting
// at a random place; between runs, one step drawn from all real songs' onsets. The whole
// song's detector finds the onsets marked so; each restart variant finds most of those
// and some of the others, never two within the detector's dead time.
TrackIndex simulate(const RealIndex& real, RealIndex::Knobs knobs, int64_t id, double seconds) {
    std::mt19937 random(static_cast<unsigned>(id) * 7919u);
    const uint32_t end = static_cast<uint32_t>(seconds / 0.023);
    TrackIndex index;
    index.windowSpacingSeconds = 0.25;
    const size_t wantedEntries = static_cast<size_t>(real.entriesPerSecond * seconds);
    struct Onset {
        uint32_t time;
        bool inWholeSong;
    };
    std::array<std::vector<Onset>, 8> base;
    std::bernoulli_distribution goesOn(knobs.follow);
    for (unsigned b = 0; b < 8; ++b) {
        if (real.steps[b].empty()) continue;
        const auto& source = real.songSteps[std::uniform_int_distribution<size_t>(0, real.songSteps.size() - 1)(random)][b];
        std::uniform_int_distribution<size_t> pick(0, real.steps[b].size() - 1);
        std::uniform_int_distribution<size_t> place(0, std::max<size_t>(1, source.size()) - 1);
        size_t at = place(random);
        for (uint32_t t = static_cast<uint32_t>(pick(random) % 200); t < end;) {
            RealIndex::Step step;
            if (!source.empty() && goesOn(random)) {
                step = source[at];
                at = (at + 1) % source.size();
            } else {
                step = real.steps[b][pick(random)];
                if (!source.empty()) at = place(random);
            }
            base[b].push_back({t, step.inWholeSong});
            index.onsets.push_back({t, static_cast<uint8_t>(b), step.inWholeSong, 0, end});
            t += std::max(1u, step.gap);
        }
    }
    auto sortUnique = [&] {
        std::sort(index.entries.begin(), index.entries.end(), [](const IndexEntry& x, const IndexEntry& y) {
            return x.time != y.time ? x.time < y.time : x.code < y.code;
        });
        index.entries.erase(std::unique(index.entries.begin(), index.entries.end()), index.entries.end());
    };
    std::bernoulli_distribution keepWhole(0.7), keepOther(knobs.keepOther);
    // The detector's dead time (Fingerprint::kDeadTime frames) in code units.
    constexpr int kDeadTimeUnits = 16;
    for (int variant = 0; variant < 256 && index.entries.size() < wantedEntries; ++variant) {
        for (unsigned b = 0; b < 8; ++b) {
            std::vector<uint32_t> onsets;
            for (const Onset& o : base[b]) {
                const bool found = variant == 0 ? o.inWholeSong : (o.inWholeSong ? keepWhole : keepOther)(random);
                if (found && (onsets.empty() || o.time - onsets.back() >= static_cast<uint32_t>(kDeadTimeUnits)))
                    onsets.push_back(o.time);
            }
            for (size_t a = 0; a + 2 < onsets.size(); ++a) {
                const auto& kTriples = Fingerprint::kTriples;
                const size_t available = std::min<size_t>(onsets.size() - a, 5);
                for (int k = 0; k < 6; ++k) {
                    if (static_cast<size_t>(kTriples[k][2]) >= available) continue;
                    const uint32_t q1 = onsets[a + kTriples[k][1]] - onsets[a + kTriples[k][0]];
                    const uint32_t q2 = onsets[a + kTriples[k][2]] - onsets[a + kTriples[k][1]];
                    index.entries.push_back({static_cast<uint32_t>(Fingerprint::hashGaps(q1, q2, b)), onsets[a]});
                }
            }
        }
        // Every variant repeats most entries: keep the list short and its count honest.
        if (variant % 4 == 0) sortUnique();
    }
    sortUnique();
    if (index.entries.size() > wantedEntries) {
        std::shuffle(index.entries.begin(), index.entries.end(), random);
        index.entries.resize(wantedEntries);
        sortUnique();
    }
    std::sort(index.onsets.begin(), index.onsets.end(), [](const OnsetMark& x, const OnsetMark& y) {
        return x.time != y.time ? x.time < y.time : x.band < y.band;
    });
    index.onsets.erase(std::unique(index.onsets.begin(), index.onsets.end(),
                                   [](const OnsetMark& x, const OnsetMark& y) { return x.time == y.time && x.band == y.band; }),
                       index.onsets.end());
    return index;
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
        constexpr int64_t kBatch = 256;
        for (int64_t first = afterId + 1; first <= last; first += kBatch) {
            auto batch = simulateBatch(real, real.knobs, first, static_cast<size_t>(std::min(last + 1, first + kBatch) - first));
            for (size_t i = 0; i < batch.size(); ++i) {
                const int64_t id = first + static_cast<int64_t>(i);
                simulatedSeconds += info(id).durationSeconds;
                entries += batch[i].entries.size();
                onsets += batch[i].onsets.size();
                if (sample.size() < 300) sample.push_back(batch[i]);
                visit(info(id), std::move(batch[i]));
            }
        }
    }

    double simulatedSeconds = 0;
    size_t entries = 0, onsets = 0;
    std::vector<TrackIndex> sample;  // the first simulated songs, for their code sharing

private:
    static TrackInfo info(int64_t id) {
        TrackInfo result;
        result.id = id;
        result.artist = "simulated";
        result.title = std::to_string(id);
        result.durationSeconds = ::simulatedSeconds(id);
        return result;
    }

    size_t count;
};

void IdentifyAmong10000Songs(benchmark::State& state) {
    const RealIndex& real = realIndex();
    SimulatedCatalog catalog(10000);
    const auto loadStart = std::chrono::steady_clock::now();
    const Matcher matcher(catalog, eval::tuningFromEnvironment());  // KESTREL_TUNING, for comparisons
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
    // The simulated songs against the real ones they stand in for.
    std::vector<const TrackIndex*> realSongs, simulated;
    for (const auto& song : real.indexes) realSongs.push_back(&song);
    for (const auto& song : catalog.sample) simulated.push_back(&song);
    state.counters["real_songs"] = static_cast<double>(real.indexes.size());
    state.counters["real_sharing"] = real.codeSharing;
    state.counters["sim_sharing"] = sharedCodeRate(simulated, simulated);
    state.counters["sim_real_sharing"] = sharedCodeRate(simulated, realSongs);
    state.counters["real_postings_s"] = real.entriesPerSecond;
    state.counters["sim_postings_s"] = static_cast<double>(catalog.entries) / std::max(1.0, catalog.simulatedSeconds);
    size_t disorder = 0;  // entries not after the one before, as TrackIndex requires
    for (const auto& song : catalog.sample)
        for (size_t i = 1; i < song.entries.size(); ++i) {
            const IndexEntry& a = song.entries[i - 1];
            const IndexEntry& b = song.entries[i];
            disorder += a.time > b.time || (a.time == b.time && a.code >= b.code);
        }
    state.counters["sim_entries_out_of_order"] = static_cast<double>(disorder);
    state.counters["real_onsets_s"] = real.onsetsPerSecond;
    state.counters["sim_onsets_s"] = static_cast<double>(catalog.onsets) / std::max(1.0, catalog.simulatedSeconds);
    state.counters["sim_run_goes_on"] = real.knobs.follow;
    state.counters["sim_other_onsets_found"] = real.knobs.keepOther;
}
BENCHMARK(IdentifyAmong10000Songs)->Unit(benchmark::kMillisecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
