// Measures the matcher. `query` asks a built catalog with excerpt files (or the code
// strings `codes` made of them) exactly as a client would; `lab` works in memory on raw PCM (for catalog-side tuning); `decode` and
// `similar` serve the building of the development set (eval/devset.py); `recording` tells
// whether two stretches of songs are one recording.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codegen/CodeGenerator.h"
#include "codegen/Fingerprint.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/WhitenedAnalysis.h"
#include "app/AudioFileDecoder.h"
#include "service/CodeStringDecoder.h"
#include "service/Catalog.h"
#include "service/Matcher.h"
#include "eval/EvalTools.h"
#include "service/TrackIndexer.h"
#include "platform/Log.h"

using namespace kestrel;
using eval::addNoise;
using eval::codesOf;
using eval::readRaw;

namespace {


// Lines of "A<TAB>B".
std::vector<std::pair<std::string, std::string>> readTabbedLines(std::istream& in) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        // Splits at the first tab, so B may hold further tabs. A line without a tab is dropped
        // without a message.
        if (tab != std::string::npos) pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return pairs;
}

// work(i) for every i below count, spread over the threads.
void forEachOnThreads(size_t count, int threads, const std::function<void(size_t)>& work) {
    // The shared counter hands each index to exactly one thread, whichever is free next, so long
    // items do not hold up the rest. Items finish in no fixed order, and work has to lock whatever
    // it shares; the callers below lock around std::cout.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < count;) work(i);
        });
    // The workers hold references to next and work, so they must end before this function returns.
    for (auto& w : workers) w.join();
}



nlohmann::json reportJson(const CandidateReport& r) {
    const Evidence& e = r.evidence;
    return {{"id", r.id},           {"offset", r.offset},       {"w", r.weight},
            {"votes", r.votes},     {"groups", e.groups},       {"agree", e.agreeing},
            {"shifted", e.shiftedAgreeing}, {"expected", e.expectedAgreeing}, {"onsets", e.onsets},
            {"omatched", e.onsetsMatched},  {"ochance", e.onsetChance},        {"lcodes", e.logChanceCodes}, {"moments", e.moments}, {"magree", e.momentsAgreeing}, {"lmoments", e.logChanceMoments},
            {"lonsets", e.logChanceOnsets}, {"trials", r.trials}, {"score", r.significance}, {"spread", r.spreadSignificance}, {"other", r.otherSignificance}, {"beat", e.beatGroups}, {"lspread", e.logChanceSpread}, {"cshare", e.codeShare}};
}

// A song's PCM in one condition: a list names either SONG.f32, beside which the variants
// are SONG.mp3.f32 and SONG.phone.f32, or SONG, with SONG.clean.f32 and the others.
std::string variantPath(const std::string& name, const std::string& variant) {
    const std::string suffix = ".f32";
    // "a/song.f32" with "mp3" gives "a/song.mp3.f32" and with "clean" stays as it is; "a/song"
    // with "clean" gives "a/song.clean.f32". The length test comes first because it keeps the
    // subtraction from wrapping on short names.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return variant == "clean" ? name : name.substr(0, name.size() - suffix.size()) + "." + variant + suffix;
    return name + "." + variant + suffix;
}

// lab CATALOG.sqlite LIST_IN LIST_OUT EXCERPTS SEED SPACING WINDOW
int lab(int argc, char** argv) {
    if (argc < 9) {
        std::cerr << "usage: kestrel-eval lab CATALOG IN.txt OUT.txt EXCERPTS SEED SPACING WINDOW\n";
        return 2;
    }
    const std::string catalogPath = argv[2];
    // Lines of PATH, or PATH<TAB>FIRST<TAB>LAST: the seconds of the track's sound, which
    // excerpts are drawn from.
    std::map<std::string, std::pair<double, double>> sound;
    // Reads one list and, as a side effect, fills sound, which both lists share, keyed by the name
    // as written. The name runs up to the first tab, so a path with spaces stays whole.
    auto readList = [&sound](const char* file) {
        std::vector<std::string> names;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            std::istringstream fields(line);
            std::string name;
            std::getline(fields, name, '\t');
            double first = 0, last = 0;
            // Both numbers must parse. Otherwise the song gets no entry, and plan draws from its
            // whole length.
            if (fields >> first >> last) sound[name] = {first, last};
            names.push_back(name);
        }
        return names;
    };
    const auto inside = readList(argv[3]);
    const auto outside = readList(argv[4]);
    const int excerpts = std::stoi(argv[5]);
    const unsigned seed = static_cast<unsigned>(std::stoul(argv[6]));
    TrackIndexer::Settings settings;
    settings.restartSpacingSeconds = std::stod(argv[7]);
    settings.windowSeconds = std::stod(argv[8]);
    // Arguments after WINDOW are optional, and each one adds a noise floor to the indexer's
    // settings.
    for (int i = 9; i < argc; ++i) settings.noiseFloors.push_back(std::stof(argv[i]));

    // Starts from an empty catalog, so that the statistics and candidates come from this run's
    // songs alone. A file that is not there is no error.
    std::filesystem::remove(catalogPath);
    auto catalog = openCatalog(catalogPath);
    std::vector<int64_t> ids;
    const TrackIndexer indexer(settings);
    double seconds = 0;
    size_t entries = 0, onsets = 0;
    const auto started = std::chrono::steady_clock::now();
    // Sized before the threads start: each worker writes just the slot of the index it drew, so no
    // lock is needed and the order of the list is kept.
    std::vector<TrackIndex> indexes(inside.size());
    {
        std::vector<std::thread> workers;
        std::atomic<size_t> next{0};
        for (int t = 0; t < 8; ++t)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < inside.size();) {
                    const auto pcm = readRaw(variantPath(inside[i], "clean"));
                    indexes[i] = indexer.index(pcm.data(), pcm.size());
                }
            });
        for (auto& w : workers) w.join();
    }
    // Wall time of reading and indexing on eight threads, whatever the variable's name suggests.
    // Adding the tracks to the catalog comes later and is not counted.
    const double cpu = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Tracks are added one by one in list order, so that ids[i] is the catalog id of inside[i];
    // plan relies on this for the truth of each job.
    for (size_t i = 0; i < inside.size(); ++i) {
        const auto pcm = readRaw(variantPath(inside[i], "clean"));
        TrackInfo info;
        info.title = std::filesystem::path(inside[i]).filename();
        info.artist = "lab";
        info.durationSeconds = pcm.size() / 11025.0;
        // The position in the list serves as digest, so two entries of one run never share one,
        // even if their sound is the same.
        info.digest = std::to_string(i);
        seconds += info.durationSeconds;
        entries += indexes[i].entries.size();
        onsets += indexes[i].onsets.size();
        ids.push_back(catalog->addTrack(info, indexes[i]));
    }
    const auto stats = catalog->stats();
    // Rates are per second of sound, not of computing. A file of 36,000,000 bytes for 7200 s of
    // sound gives 36 / 2 = 18 MB/hour.
    std::cerr << "indexed " << seconds << " s in " << cpu << " s wall; entries/s " << entries / seconds
              << ", onsets/s " << onsets / seconds << ", file MB/hour " << stats.fileBytes / 1e6 / (seconds / 3600)
              << "\n";
    Matcher matcher(*catalog);

    // One excerpt in one condition. truth is the catalog id the matcher should name, or 0 for a
    // song from the outside list; start counts samples, not seconds.
    struct Job {
        std::string file, condition;
        int64_t truth;
        size_t start;
    };
    std::vector<Job> jobs;
    // Drawn from on this thread alone, before the workers start, so one seed with the same lists
    // gives the same excerpts again.
    std::mt19937 random(seed);
    const char* conditions[] = {"clean", "snr10", "snr5", "snr0", "mp3", "phone"};
    auto plan = [&](const std::vector<std::string>& list, bool catalogued) {
        for (size_t i = 0; i < list.size(); ++i) {
            const auto pcm = readRaw(variantPath(list[i], "clean"));
            const auto known = sound.find(list[i]);
            const eval::SoundSpan span = known != sound.end()
                                             ? eval::soundSpan(known->second.first, known->second.second, pcm.size())
                                             : eval::SoundSpan{0, pcm.size()};
            // Excerpts last 10 s, and a span below 12 s (132300 samples) is passed over. What
            // remains leaves at least 22050 samples of room between the bounds of the draw below,
            // so its range is valid.
            if (span.end - span.first < 11025 * 12) continue;
            for (int e = 0; e < excerpts; ++e) {
                const size_t start = std::uniform_int_distribution<size_t>(span.first, span.end - 11025 * 10)(random);
                // All six conditions share one start, so their results differ by the condition and
                // not by the passage.
                for (const char* c : conditions)
                    jobs.push_back({list[i], c, catalogued ? ids[i] : 0, start});
            }
        }
    };
    plan(inside, true);
    plan(outside, false);
    std::mutex outLock;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            // A generator per thread, as std::mt19937 must not be shared without a lock. Seed 1
            // gives the threads 977 to 984. Jobs go to whichever thread is free, so the exact
            // noise a job gets can change between runs, unlike its start.
            std::mt19937 noise(seed * 977 + static_cast<unsigned>(t));
            for (size_t j; (j = next++) < jobs.size();) {
                const Job& job = jobs[j];
                // The mp3 and phone conditions have files of their own; the snr conditions are
                // made below by adding noise to the clean file.
                const std::string variant = job.condition == std::string("mp3") || job.condition == std::string("phone")
                                                ? job.condition
                                                : "clean";
                const auto song = readRaw(variantPath(job.file, variant));
                // Starts were planned on the clean file, and a variant may be shorter. Such a job
                // prints no line, so conditions can differ in their number of lines.
                if (song.size() < job.start + 11025 * 10) continue;
                std::vector<float> excerpt(song.begin() + static_cast<std::ptrdiff_t>(job.start),
                                           song.begin() + static_cast<std::ptrdiff_t>(job.start + 11025 * 10));
                if (job.condition == std::string("snr10")) addNoise(excerpt, 10, noise);
                if (job.condition == std::string("snr5")) addNoise(excerpt, 5, noise);
                if (job.condition == std::string("snr0")) addNoise(excerpt, 0, noise);
                // The phone file gets noise as well, at 15 on the scale where snr10 uses 10.
                if (job.condition == std::string("phone")) addNoise(excerpt, 15, noise);
                const auto codes = codesOf(excerpt);
                // The clock covers the matcher alone; reading the song, adding noise and making
                // the codes are done by now.
                const auto t0 = std::chrono::steady_clock::now();
                const auto reports = matcher.explain(codes);
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                nlohmann::json line = {{"song", job.file}, {"condition", job.condition}, {"truth", job.truth},
                                       {"start", job.start / 11025.0}, {"ms", ms}, {"codes", codes.size()}};
                line["top"] = nlohmann::json::array();
                // Keeps at most the first three reports, in the matcher's order, where query
                // prints them all.
                for (size_t r = 0; r < reports.size() && r < 3; ++r) line["top"].push_back(reportJson(reports[r]));
                // Taken once the line is complete, so threads wait for each other just to print,
                // and lines never mix.
                std::lock_guard guard(outLock);
                std::cout << line.dump() << "\n";
            }
        });
    for (auto& w : workers) w.join();
    return 0;
}


// query CATALOG THREADS < files: one JSON line per excerpt file, made exactly as a client
// makes its query (the file's first 30 seconds, its code string, the codes read back). A
// line "NAME<TAB>CODE-STRING" gives the code string that `codes` made of the file before.
int query(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: kestrel-eval query CATALOG THREADS < lines of FILE or NAME<TAB>CODE-STRING\n";
        return 2;
    }
    auto catalog = openCatalog(argv[2]);
    // lab and similar build their matcher without this argument, so the environment's tuning is
    // applied here and not there.
    const MatcherTuning tuning = eval::tuningFromEnvironment();
    const Matcher matcher(*catalog, tuning);
    // Zero or a negative number becomes one thread; with none, the files would never be asked.
    const int threads = std::max(1, std::stoi(argv[3]));
    std::vector<std::string> files;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) files.push_back(line);
    std::mutex outLock;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < files.size();) {
                const auto tab = files[i].find('\t');
                // Without a tab, tab is npos and substr takes the whole line, which is then the
                // file's name.
                nlohmann::json line = {{"file", files[i].substr(0, tab)}};
                // An exception leaving a thread would end the whole program. Caught here, it
                // becomes the "error" of this one line and the other files go on.
                try {
                    const std::string code = tab == std::string::npos ? codegenForFile(files[i]) : files[i].substr(tab + 1);
                    const auto codes = CodeStringDecoder::decode(code);
                    const auto t0 = std::chrono::steady_clock::now();
                    const auto reports = matcher.explain(codes);
                    const auto answer = matcher.identify(codes);
                    // explain and identify both ran on the same codes within the clock, so half
                    // the sum is the mean of one call: 30 ms together is printed as 15.
                    line["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 2;
                    line["codes"] = codes.size();
                    line["top"] = nlohmann::json::array();
                    for (const auto& r : reports) line["top"].push_back(reportJson(r));
                    // null means that the matcher named no song, though "top" may still list
                    // candidates.
                    line["answer"] = answer.empty() ? nlohmann::json(nullptr) : nlohmann::json(answer[0].id);
                } catch (const std::exception& failure) {
                    line["error"] = failure.what();
                }
                std::lock_guard guard(outLock);
                // Flushed line by line, so a program reading the pipe sees each result as it is
                // made.
                std::cout << line.dump() << std::endl;
            }
        });
    for (auto& w : workers) w.join();
    return 0;
}

// codes THREADS < files: the code string of each file, exactly as a client makes it; one
// JSON line per file.
int codes(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: kestrel-eval codes THREADS < list-of-files\n";
        return 2;
    }
    std::vector<std::string> files;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) files.push_back(line);
    std::mutex outLock;
    forEachOnThreads(files.size(), std::max(1, std::stoi(argv[2])), [&](size_t i) {
        const FileCodegen made = codegenForFileWithDetails(files[i]);
        nlohmann::json line = {{"file", files[i]}, {"code", made.code}};
        // "code" is written in either case, so a reader has to look for "error" before using it.
        if (!made.error.empty()) line["error"] = made.error;
        std::lock_guard guard(outLock);
        std::cout << line.dump() << "\n";
    });
    return 0;
}

// decode THREADS < lines "SONG<TAB>OUT.f32": each song decoded whole to mono 11025 Hz
// floats, exactly as ingest decodes it; one JSON line per song with its length.
int decode(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: kestrel-eval decode THREADS < lines of SONG<TAB>OUT.f32\n";
        return 2;
    }
    const auto pairs = readTabbedLines(std::cin);
    std::mutex outLock;
    forEachOnThreads(pairs.size(), std::max(1, std::stoi(argv[2])), [&](size_t i) {
        const auto& [song, target] = pairs[i];
        nlohmann::json line = {{"file", song}};
        std::vector<float> pcm;
        std::string error;
        if (decodeFileToMono(song, pcm, CodeGenerator::kMaxSamples, &error)) {
            // Written under another name and renamed when complete, so target never holds half a
            // song, even if the run is stopped midway.
            const std::string partial = target + ".part";
            std::ofstream out(partial, std::ios::binary);
            out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
            // Closing writes out what is still buffered, so a full disk may show only now; the
            // stream is therefore tested after close and not before. A file that could not be
            // opened fails the same test.
            out.close();
            if (out) {
                std::filesystem::rename(partial, target);
                line["samples"] = pcm.size();
            } else {
                line["error"] = "cannot write " + target;
            }
        } else {
            line["error"] = error.empty() ? "cannot decode" : error;
        }
        std::lock_guard guard(outLock);
        std::cout << line.dump() << std::endl;
    });
    return 0;
}

// similar CATALOG THREADS EXCERPTS SECONDS < lines "ID<TAB>PCM.f32": EXCERPTS clean
// excerpts spread evenly over each song, asked of the catalog; one JSON line per excerpt
// with every checked candidate and the score at which the matcher names a song. Finds the
// same recording or mix under two names.
int similar(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: kestrel-eval similar CATALOG THREADS EXCERPTS SECONDS < lines of ID<TAB>PCM.f32\n";
        return 2;
    }
    auto catalog = openCatalog(argv[2]);
    const Matcher matcher(*catalog);
    const int excerpts = std::max(1, std::stoi(argv[4]));
    // Seconds to samples, with the fraction cut off: 10.5 s is 115762.5 and becomes 115762.
    const auto length = static_cast<size_t>(std::stod(argv[5]) * 11025);
    const auto pairs = readTabbedLines(std::cin);
    std::mutex outLock;
    forEachOnThreads(pairs.size(), std::max(1, std::stoi(argv[3])), [&](size_t i) {
        const auto& [id, file] = pairs[i];
        const auto pcm = readRaw(file);
        // A song shorter than one excerpt gives no lines at all; the test also keeps the
        // subtraction below from wrapping.
        if (pcm.size() < length) return;
        for (int e = 0; e < excerpts; ++e) {
            // Takes the middle of each of EXCERPTS equal parts of the possible starts. With 60000
            // possible starts and three excerpts these are 10000, 30000 and 50000. The factor
            // stays below one, so the excerpt ends inside the song, and multiplying first loses
            // less to rounding.
            const size_t start = (pcm.size() - length) * static_cast<size_t>(2 * e + 1) / static_cast<size_t>(2 * excerpts);
            const CodeGenerator generator(pcm.data() + start, static_cast<unsigned>(length), 0);
            // The codes pass through the code string and back, the same path that query takes.
            const auto reports = matcher.explain(CodeStringDecoder::decode(generator.getCodeString()));
            // The threshold comes from a default tuning, which is also what this matcher runs
            // with, so "score" can be compared with it directly.
            nlohmann::json line = {{"id", std::stoll(id)}, {"excerpt", e}, {"start", start / 11025.0},
                                   {"threshold", MatcherTuning{}.minSignificance}};
            line["top"] = nlohmann::json::array();
            for (const auto& r : reports) line["top"].push_back(reportJson(r));
            std::lock_guard guard(outLock);
            std::cout << line.dump() << "\n";
        }
    });
    return 0;
}

// Samples a row of band energies covers: the time unit of codes, near enough.
constexpr size_t kBandFrameSpan = 256;

// The log band energies of pcm[first, first + kBandFrameSpan * frames), one row of 8 bands a
// span, from the generator's own filter bank.
std::vector<float> logBandFrames(const std::vector<float>& pcm, size_t first, size_t frames) {
    constexpr size_t kSpan = kBandFrameSpan, kPerSpan = kSpan / SubbandAnalysis::kHop;
    const SubbandAnalysis bank;
    std::vector<float> energy(SubbandAnalysis::kBands * kPerSpan);
    std::vector<float> rows(frames * SubbandAnalysis::kBands);
    for (size_t f = 0; f < frames; ++f) {
        bank.ComputeFrames(pcm.data() + first + f * kSpan, kPerSpan, energy.data(), kPerSpan);
        for (unsigned b = 0; b < SubbandAnalysis::kBands; ++b) {
            double sum = 0;
            for (size_t t = 0; t < kPerSpan; ++t) sum += energy[b * kPerSpan + t];
            rows[f * SubbandAnalysis::kBands + b] = static_cast<float>(std::log(sum + 1e-9));
        }
    }
    return rows;
}

// The correlation of two stretches of log band energies, each band about its own mean: near
// 1 for one recording (whatever its level or a mild filter), near 0 for two.
double bandCorrelation(const float* a, const float* b, size_t frames) {
    constexpr unsigned kBands = SubbandAnalysis::kBands;
    double cross = 0, aa = 0, bb = 0;
    for (unsigned band = 0; band < kBands; ++band) {
        double meanA = 0, meanB = 0;
        for (size_t f = 0; f < frames; ++f) meanA += a[f * kBands + band], meanB += b[f * kBands + band];
        meanA /= static_cast<double>(frames);
        meanB /= static_cast<double>(frames);
        for (size_t f = 0; f < frames; ++f) {
            const double x = a[f * kBands + band] - meanA, y = b[f * kBands + band] - meanB;
            cross += x * y, aa += x * x, bb += y * y;
        }
    }
    return aa > 0 && bb > 0 ? cross / std::sqrt(aa * bb) : 0.0;
}

// recording A.f32 START B.f32 AT SECONDS: whether SECONDS of song A from START (or what of
// them both songs hold) are the same recording as song B from AT (where a match put them),
// by the correlation of their band energies at the best alignment within 0.3 s, overall and
// per 5 s. A bad name of two songs that share a recording is a different fault from one of
// two songs that only sound alike.
int recording(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: kestrel-eval recording A.f32 START B.f32 AT SECONDS\n";
        return 2;
    }
    constexpr double kRate = 11025, kSpan = kBandFrameSpan, kReach = 0.3, kWindow = 5;
    const auto a = readRaw(argv[2]), b = readRaw(argv[4]);
    const double start = std::stod(argv[3]), at = std::stod(argv[5]), seconds = std::stod(argv[6]);
    const auto span = static_cast<size_t>(kSpan);
    const auto firstA = static_cast<size_t>(std::max(0.0, start) * kRate);
    const auto reach = static_cast<size_t>(kReach * kRate / kSpan) * span;
    const auto wantedB = static_cast<long long>(at * kRate) - static_cast<long long>(reach);
    const auto firstB = static_cast<size_t>(std::max(0LL, wantedB));
    // A match may lay the query partly past either song's end: only what both hold compares.
    const auto room = [](size_t size, size_t first, size_t extra) {
        return size > first + extra + SubbandAnalysis::kWindowLength ? size - first - extra - SubbandAnalysis::kWindowLength : 0;
    };
    const size_t frames = std::min({static_cast<size_t>(seconds * kRate / kSpan), room(a.size(), firstA, 0) / span,
                                    room(b.size(), firstB, 2 * reach) / span});
    if (frames < static_cast<size_t>(kWindow * kRate / kSpan)) {
        std::cout << nlohmann::json{{"error", "the songs share less than 5 s at that offset"}}.dump() << "\n";
        return 1;
    }
    const auto rowsA = logBandFrames(a, firstA, frames);
    // B's rows at every step of 32 samples within the reach.
    double best = -2;
    size_t bestShift = 0;
    std::vector<float> bestRows;
    for (size_t shift = 0; shift <= 2 * reach; shift += SubbandAnalysis::kHop * 4) {
        auto rowsB = logBandFrames(b, firstB + shift, frames);
        const double r = bandCorrelation(rowsA.data(), rowsB.data(), frames);
        if (r > best) best = r, bestShift = shift, bestRows = std::move(rowsB);
    }
    nlohmann::json windows = nlohmann::json::array();
    const auto perWindow = static_cast<size_t>(kWindow * kRate / kSpan);
    for (size_t f = 0; f + perWindow <= frames; f += perWindow)
        windows.push_back(std::round(100 * bandCorrelation(rowsA.data() + f * SubbandAnalysis::kBands,
                                                           bestRows.data() + f * SubbandAnalysis::kBands, perWindow)) / 100);
    const double aligned = (static_cast<double>(firstB + bestShift) - at * kRate) / kRate;
    std::cout << nlohmann::json{{"correlation", std::round(1000 * best) / 1000}, {"shift", std::round(1000 * aligned) / 1000},
                                {"seconds", static_cast<double>(frames) * kSpan / kRate}, {"windows", windows}}.dump()
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Log::setStderrEnabled(false);
    if (argc >= 2 && std::string(argv[1]) == "lab") return lab(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "query") return query(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "codes") return codes(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "decode") return decode(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "similar") return similar(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "recording") return recording(argc, argv);
    std::cerr << "usage: kestrel-eval query|codes|lab|decode|similar|recording ...\n";
    return 2;
}
