// kestrel-calibrate: how often the matcher's decision names a song by chance, against what
// its significance promises, and how often it names the right one. Works in memory on the
// development set's decoded tracks (see eval/README.md): one part's songs, split by song
// into a catalog and songs kept out of it; excerpts of several lengths at seeded offsets,
// clean, with white noise, re-encoded as MP3 or through the phone chain, each made into
// codes exactly as a client's generator makes them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <unordered_map>
#include <unistd.h>

#include "codegen/Fingerprint.h"
#include "codegen/WhitenedAnalysis.h"
#include "service/Matcher.h"
#include "service/TrackIndexer.h"
#include "eval/EvalTools.h"
#include "eval/PairKeySource.h"

using namespace kestrel;
using eval::addNoise;
using eval::codesOf;
using eval::readRaw;
namespace fs = std::filesystem;

namespace {

// Samples a second of all PCM here. soundSpan() in EvalTools.h has the same 11025 written into it,
// so the two must change together, or excerpts would be cut outside the sound they are meant to
// come from.
constexpr double kRate = 11025.0;

// One song of the chosen part, kept with its whole PCM in memory for the entire run, since every
// query cuts its excerpt from it. `id` stays 0 for a song kept out of the catalog and is set from
// addTrack() for the others. `sound` counts samples of `pcm`, its end exclusive.
struct Track {
    std::string song;
    std::string sha;
    std::string part;
    bool inCatalog = false;
    int64_t id = 0;
    std::vector<float> pcm;
    eval::SoundSpan sound;  // excerpts are drawn from it
};


// The song's own hash decides, so all tracks of one song fall on one side.
double unitHash(const std::string& text, unsigned seed) {
    // Each byte is xored in and then multiplied, so the result depends on the text and the seed
    // alone and a song falls on the same side in every run. The remainder is at most 1000002,
    // which keeps the value below 1: a share of 1 therefore takes every song.
    uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return static_cast<double>(h % 1000003) / 1000003.0;
}



// Cuts a comma-separated option into its items. Empty items are dropped, so "10,,20" gives two and
// an empty option gives none; that is how --floors left out adds no noise floor.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

constexpr const char* kUsage =
    "usage: kestrel-calibrate [--part tune|validation|test] [--lengths 10,20] [--conditions clean,snr10,snr5,snr0]\n"
    "    [--excerpts 6] [--threads N] [--out calibrate.jsonl] [--manifest eval/devset.json] [--pcm DIR]\n"
    "    [--out-share 0.3] [--catalog-share 1] [--floors LIST] [--crafted N] [--pair-keys N] [--code-budget N]\n"
    "    [--rewhiten 2] [--seed 1] [--same-start 0|1]\n"
    "Conditions: clean, snrN (white noise N dB under the excerpt), mp3, phone. One JSON line a query.\n";

// The steps depend on their order: read the options, load the tracks, index the catalog's songs
// and add them, build the matcher over the finished catalog, then query it from several threads.
// Returns 0 when done, 1 when a phone or MP3 variant is missing, 2 for a bad option; other
// failures leave as exceptions for main().
int run(int argc, char** argv) {
    // Past this check argc is odd, so the loop below, stepping by two, finds a value behind every
    // flag.
    if (const int stop = eval::stopBeforeOptions(argc, argv, kUsage); stop >= 0) return stop;
    std::string manifest = "eval/devset.json", pcmDir, part = "tune", out = "calibrate.jsonl";
    std::string lengths = "10,20", conditions = "clean,snr10,snr5,snr0";
    double outShare = 0.3;
    int excerpts = 6, threads = static_cast<int>(std::thread::hardware_concurrency());
    unsigned seed = 1;
    bool sameStart = false;
    double catalogShare = 1.0;
    std::string floors;
    double rewhiten = 2.0;
    int crafted = 0;
    // The server catalog's candidate stage instead of the in-process index's: pairs kept 1
    // in this many (0: the in-process index), and the plain-code postings it may read.
    uint32_t pairKeys = 0;
    size_t codeBudget = 0;  // also time this many queries made of the catalog's commonest codes
    // A flag given twice keeps its last value. An unknown one ends the run before any audio is
    // read.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--manifest") manifest = value;
        else if (key == "--pcm") pcmDir = value;
        else if (key == "--part") part = value;
        else if (key == "--out") out = value;
        else if (key == "--lengths") lengths = value;
        else if (key == "--conditions") conditions = value;
        else if (key == "--out-share") outShare = std::stod(value);
        else if (key == "--catalog-share") catalogShare = std::stod(value);
        else if (key == "--excerpts") excerpts = std::stoi(value);
        else if (key == "--floors") floors = value;
        else if (key == "--crafted") crafted = std::stoi(value);
        else if (key == "--pair-keys") pairKeys = static_cast<uint32_t>(std::stoul(value));
        else if (key == "--code-budget") codeBudget = std::stoul(value);
        else if (key == "--rewhiten") rewhiten = std::stod(value);
        else if (key == "--seed") seed = static_cast<unsigned>(std::stoul(value));
        else if (key == "--same-start") sameStart = value == "1";  // every length from one start, as a listener's requests
        else if (key == "--threads") threads = std::stoi(value);
        else {
            std::cerr << "unknown option " << key << "\n" << kUsage;
            return 2;
        }
    }
    if (pcmDir.empty()) pcmDir = std::string(getenv("HOME")) + "/.cache/kestrel-eval/pcm";

    const auto doc = nlohmann::json::parse(std::ifstream(manifest));
    std::vector<Track> tracks;
    for (const auto& t : doc["tracks"]) {
        if (t["part"] != part) continue;
        Track track;
        track.song = t["song"];
        track.sha = t["sha256"];
        track.part = t["part"];
        // The manifest says which songs of a part are in its catalog; else a hash of the song.
        const double h = unitHash(track.song, 7);
        // Where the manifest lists `in_catalog`, --out-share has no effect on the track.
        const bool listed = t.contains("in_catalog");
        const bool inside = listed ? t["in_catalog"].get<bool>() : h >= outShare;
        // --catalog-share keeps a share of the catalog's songs, to measure smaller catalogs.
        track.inCatalog = inside && unitHash(track.song, 11) < catalogShare;
        // A song that --catalog-share drops is left out altogether instead of joining the songs
        // kept out. The kept-out set thus stays the same whatever the size of the catalog.
        const bool used = !inside || track.inCatalog;
        if (!used) continue;
        track.pcm = readRaw(fs::path(pcmDir) / (track.sha + ".f32"));
        // One missing track stops the run, as going on would quietly measure a smaller set.
        if (track.pcm.empty())
            throw std::runtime_error("no decoded audio of " + track.song + " in " + pcmDir +
                                     " (eval/run_eval.py --part " + part + " decodes the part)");
        track.sound = t.contains("sound")
                          ? eval::soundSpan(t["sound"][0].get<double>(), t["sound"][1].get<double>(), track.pcm.size())
                          : eval::SoundSpan{0, track.pcm.size()};
        tracks.push_back(std::move(track));
    }
    // The process id in the name keeps runs at the same time from sharing a catalog.
    const fs::path dir = fs::temp_directory_path() / ("kestrel-calibrate-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto catalog = openCatalog(dir / "catalog.sqlite");
    {
        // One slot a track, so each worker writes only its own elements and needs no lock. The
        // slots of songs kept out stay empty, and the block frees all of them before the queries
        // start.
        std::vector<TrackIndex> indexes(tracks.size());
        std::vector<std::thread> workers;
        // Hands out each track number once; a worker ends when it draws one past the last.
        std::atomic<size_t> next{0};
        TrackIndexer::Settings settings;
        for (const auto& floor : split(floors)) settings.noiseFloors.push_back(std::stof(floor));
        settings.rewhitenSeconds = rewhiten;
        const TrackIndexer indexer(settings);
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (size_t i; (i = next++) < tracks.size();)
                    if (tracks[i].inCatalog) indexes[i] = indexer.index(tracks[i].pcm.data(), tracks[i].pcm.size());
            });
        for (auto& w : workers) w.join();
        // Songs are added after the join, by one thread and in track order, so the order of adding
        // does not hang on which worker finished first.
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (!tracks[i].inCatalog) continue;
            TrackInfo info;
            info.artist = "dev";
            info.title = tracks[i].song;
            info.durationSeconds = tracks[i].pcm.size() / kRate;
            info.digest = tracks[i].sha;
            tracks[i].id = catalog->addTrack(info, indexes[i]);
        }
    }
    const MatcherTuning tuning = eval::tuningFromEnvironment();
    std::unique_ptr<eval::PairKeySource> pairs;
    // Built only now because its constructor copies the catalog's entries into its own postings; a
    // song added later would not be among them. It is declared before the matcher, so it is also
    // destroyed after it.
    if (pairKeys) pairs = std::make_unique<eval::PairKeySource>(*catalog, pairKeys, codeBudget);
    const Matcher matcher = pairs ? Matcher(*pairs, tuning) : Matcher(*catalog, tuning);
    size_t inside = 0;
    for (const auto& t : tracks) inside += t.inCatalog;
    std::cerr << "catalog " << inside << " songs, " << tracks.size() - inside << " kept out, "
              << catalog->stats().indexEntries << " entries, " << catalog->stats().totalSeconds << " s";
    if (pairs) std::cerr << ", " << pairs->pairCount() << " pair keys (" << pairs->pairCount() / catalog->stats().totalSeconds << " a second)";
    std::cerr << "\n";

    if (crafted > 0) {
        // What an attacker sends: the codes the catalog holds most often, at many times.
        std::unordered_map<uint32_t, uint32_t> counts;
        catalog->forEachTrackAfter(0, [&](const TrackInfo&, TrackIndex&& index) {
            for (const IndexEntry& entry : index.entries) ++counts[entry.code];
        });
        // The count comes first in the pair so that sorting orders by it. Sorting through reverse
        // iterators puts the largest first, and among equal counts the higher code.
        std::vector<std::pair<uint32_t, uint32_t>> byCount;
        for (const auto& [code, count] : counts) byCount.push_back({count, code});
        std::sort(byCount.rbegin(), byCount.rend());
        std::vector<FPCode> query;
        // With at least 2000 different codes in the catalog, each of the top 2000 comes four
        // times. The first of them has i = 0, 2000, 4000 and 6000, hence the times 0, 700, 100 and
        // 800.
        for (size_t i = 0; query.size() < 8000; ++i)
            query.push_back(FPCode(static_cast<unsigned>(i % 1300), static_cast<int>(byCount[i % std::min<size_t>(byCount.size(), 2000)].second)));
        double worst = 0, total = 0;
        // The same query every time, and its answer is not looked at: only the time counts.
        for (int q = 0; q < crafted; ++q) {
            const auto started = std::chrono::steady_clock::now();
            const auto matches = matcher.identify(query);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            worst = std::max(worst, ms);
            total += ms;
        }
        std::cerr << "crafted queries of 8000 common codes: " << total / crafted << " ms on average, " << worst << " ms at most\n";
    }
    // One query to make. It names its track by position in `tracks`, which must not change once
    // the jobs are planned.
    struct Job {
        size_t track;
        double seconds;
        std::string condition;
        unsigned excerpt;
    };
    // The default options give 2 lengths x 4 conditions x 6 excerpts = 48 jobs a track.
    std::vector<Job> jobs;
    for (size_t t = 0; t < tracks.size(); ++t)
        for (const auto& length : split(lengths))
            for (const auto& condition : split(conditions))
                for (int e = 0; e < excerpts; ++e) jobs.push_back({t, std::stod(length), condition, static_cast<unsigned>(e)});
    // With --same-start every length is cut from one start, drawn so that the longest fits.
    double longestSeconds = 0;
    for (const auto& length : split(lengths)) longestSeconds = std::max(longestSeconds, std::stod(length));
    const size_t longest = static_cast<size_t>(longestSeconds * kRate);
    // The phone and MP3 conditions read the whole-song variants made beside the PCM.
    const auto variantPath = [&](const Track& track, const std::string& condition) {
        return fs::path(pcmDir) / (track.sha + "." + condition + ".f32");
    };
    for (const auto& condition : split(conditions)) {
        if (condition != "phone" && condition != "mp3") continue;
        for (const Track& track : tracks) {
            std::error_code error;
            // On a missing file file_size() returns its largest value, not 0, and sets `error`, so
            // both tests are needed: one for an empty variant, one for an absent one.
            if (fs::file_size(variantPath(track, condition), error) == 0 || error) {
                std::cerr << "no " << condition << " variant of " << track.song << " (run_eval.py --part " << part
                          << " --lab-variants makes them)\n";
                return 1;
            }
        }
    }
    // Opened only after the variants are checked, so a run that stops there leaves an earlier
    // result file as it was.
    std::ofstream output(out);
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    // The workers share the tracks, the jobs and one matcher, so explain() must stay callable from
    // several threads at once.
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&] {
            for (size_t j; (j = next++) < jobs.size();) {
                const Job& job = jobs[j];
                const Track& track = tracks[job.track];
                const size_t length = static_cast<size_t>(job.seconds * kRate);
                const size_t sound = track.sound.end - track.sound.first;
                // A job whose song is too short writes no line, so there can be fewer lines than
                // jobs. At 10 s, or 110250 samples, the sound must hold at least 110251.
                if (sound < length + 1) continue;
                // The condition is left out of the seed, so clean, noisy and re-encoded queries of
                // one excerpt start at the same sample and can be compared. Nor does the thread
                // matter. The track's position does count, so a change in which songs are loaded
                // can move the excerpts.
                std::mt19937 random(seed * 1000003u + static_cast<unsigned>(job.track) * 7919u + job.excerpt * 31u +
                                    (sameStart ? 0u : static_cast<unsigned>(job.seconds)));
                // The upper bound is inclusive: the last start at which the excerpt still fits.
                // With --same-start the longest length sets it for all. If the sound is shorter
                // than that, say 15 s against 20 s, the only start left is the beginning of the
                // sound, and the shorter lengths are still asked.
                const size_t start = std::uniform_int_distribution<size_t>(
                    track.sound.first, track.sound.end - (sameStart ? std::min(sound, longest) : length))(random);
                std::vector<float> excerpt(track.pcm.begin() + static_cast<std::ptrdiff_t>(start),
                                           track.pcm.begin() + static_cast<std::ptrdiff_t>(start + length));
                if (job.condition == "phone" || job.condition == "mp3") {
                    // The song through the phone chain or the MP3 re-encode; the phone's room
                    // adds its noise at 15 dB.
                    const auto variant = readRaw(variantPath(track, job.condition).string());
                    if (variant.size() < start + length) continue;  // the variant ends sooner
                    // Cut at the same sample positions as the clean excerpt, which it replaces.
                    excerpt.assign(variant.begin() + static_cast<std::ptrdiff_t>(start),
                                   variant.begin() + static_cast<std::ptrdiff_t>(start + length));
                    if (job.condition == "phone") addNoise(excerpt, 15, random);
                }
                // The number after "snr" is the level in decibels, so "snr5" adds noise at 5.
                // "clean" matches no branch and goes on unchanged.
                if (job.condition.rfind("snr", 0) == 0) addNoise(excerpt, std::stod(job.condition.substr(3)), random);
                const auto codes = codesOf(excerpt);
                // The line records the figures behind the candidates and not a verdict, so
                // thresholds can be tried on the output without asking again.
                const auto reports = matcher.explain(codes);
                nlohmann::json line = {{"song", track.song}, {"in", track.inCatalog}, {"truth", track.id},
                                       {"seconds", job.seconds}, {"condition", job.condition},
                                       {"start", start / kRate}, {"codes", codes.size()}};
                // Looks through all reports, while `top` keeps the first three: a right song in
                // fifth place is proposed yet missing from `top`.
                line["proposed"] = std::any_of(reports.begin(), reports.end(), [&](const CandidateReport& r) { return r.id == track.id; });
                line["top"] = nlohmann::json::array();
                for (size_t r = 0; r < reports.size() && r < 3; ++r) {
                    const auto& x = reports[r];
                    const auto& e = x.evidence;
                    line["top"].push_back({{"id", x.id}, {"offset", x.offset}, {"w", x.weight}, {"votes", x.votes},
                                           {"groups", e.groups}, {"agree", e.agreeing}, {"cagree", e.codesAgreeing}, {"cshare", e.codeShare}, {"beat", e.beatGroups}, {"shifted", e.shiftedAgreeing},
                                           {"expected", e.expectedAgreeing}, {"onsets", e.onsets},
                                           {"omatched", e.onsetsMatched}, {"ochance", e.onsetChance},
                                           {"lcodes", e.logChanceCodes}, {"moments", e.moments}, {"magree", e.momentsAgreeing}, {"lmoments", e.logChanceMoments}, {"lmspread", e.logChanceMomentsSpread}, {"lspread", e.logChanceSpread}, {"stop", e.shiftedTop}, {"lonsets", e.logChanceOnsets},
                                           {"set", e.bandSet}, {"trials", x.trials}, {"sig", x.significance}, {"spread", x.spreadSignificance}, {"other", x.otherSignificance}});
                }
                // Only the writing is locked, which keeps lines whole without making workers wait
                // for each other's matching. Lines come in order of finishing, so a reader must go
                // by their fields.
                std::lock_guard guard(lock);
                output << line.dump() << "\n";
            }
        });
    for (auto& w : workers) w.join();
    fs::remove_all(dir);
    return 0;
}

}  // namespace

// Turns an exception from run() into a message and exit code 1. Besides unreadable files, this
// covers an option value that is no number, such as "--excerpts x", on which std::stoi throws.
int main(int argc, char** argv) {
    // A part not yet decoded (eval/run_eval.py --part P makes it) shows as a read that fails.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kestrel-calibrate: " << e.what() << "\n";
        return 1;
    }
}
