/*
 * Adds `kestrel catalog` and its subcommands to the command line and runs the chosen one. The
 * parser writes into one shared CatalogOptions, and the returned Command's run function hands that
 * to the function of the subcommand that was parsed. Each function opens its own catalog, prints
 * text or JSON to standard output and returns the exit status. Status 2 means a location that is
 * not PostgreSQL where one is needed. Status 1 means an exception, an unknown song id or problems
 * found by check.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/Command.h"
#include "cli/ProgressBar.h"
#include "platform/TerminalText.h"
#include "service/Catalog.h"
#include "service/CatalogMigration.h"
#include "service/PostgresCatalog.h"

namespace kestrel::cli {
namespace {

// One object serves all the subcommands, so a field keeps its default unless the chosen
// subcommand, or --catalog, sets it.
struct CatalogOptions {
    // Stays empty without --catalog and is passed on as it is. migrate does not read it: it takes
    // both of its catalogs from FROM and TO.
    std::string catalog;
    bool json = false;
    int64_t removeId = 0;
    std::string migrateFrom;
    std::string migrateTo;
};

// Rounds to whole seconds before splitting, so 59.6 becomes 60 and prints as 1:00, not 0:60.
// Minutes are not folded into hours: 3725 seconds print as 62:05.
std::string minutesAndSeconds(double seconds) {
    const long total = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// Looking needs no right to write: a catalog in a read-only folder can still be read.
std::unique_ptr<Catalog> openToRead(const CatalogOptions& options) { return openCatalogAt(options.catalog, true); }
// For remove, which changes the catalog and so cannot use openToRead.
std::unique_ptr<Catalog> open(const CatalogOptions& options) { return openCatalogAt(options.catalog); }

// Checks the target before opening anything, so a wrong TO leaves both catalogs untouched. The
// source is opened for reading only.
int migrate(const CatalogOptions& options) {
    if (!PostgresCatalog::isLocation(options.migrateTo)) {
        std::cerr << "kestrel catalog migrate: the target must be a postgresql:// URL\n";
        return 2;
    }
    const auto from = openCatalogAt(options.migrateFrom, true);
    const size_t songs = from->trackIds().size();
    // Keys are written a few hundred songs at a time: far fewer, larger segments.
    PostgresTuning bulk;
    bulk.keyBatch = 256;
    auto to = PostgresCatalog::open(options.migrateTo, bulk);
    ProgressBar bar(songs, "migrate");
    // The callback ignores its argument and moves the bar one step per call, against a total of
    // the songs counted in the source beforehand.
    const MigrationResult result = CatalogMigration(*from, *to).run([&](size_t) { bar.advance(); });
    // Comes after the whole copy and before the bar is cleared and the result printed, so a
    // failure here is reported as an error and no success line appears.
    to->indexPending();
    bar.finish();
    if (options.json) {
        std::cout << nlohmann::ordered_json({{"copied", result.copied}, {"already_there", result.alreadyThere}}).dump(2)
                  << "\n";
    } else {
        std::cout << "copied " << result.copied << " songs to " << to->name() << ", " << result.alreadyThere
                  << " were there already\n";
    }
    return 0;
}

// compactKeys reports progress per shard as a part of a total, and the callback turns this into
// steps of one bar common to all the shards. With 3 shards the bar has 3000 steps, 1000 for each,
// however unequal their postings are.
int compact(const CatalogOptions& options) {
    if (!PostgresCatalog::isLocation(options.catalog)) {
        std::cerr << "kestrel catalog compact: only a catalog on PostgreSQL (--catalog postgresql://...) keeps its keys"
                     " in segments; an embedded catalog needs no compacting\n";
        return 2;
    }
    auto catalog = PostgresCatalog::open(options.catalog);
    // Each shard's share of the bar, in thousandths of its postings.
    constexpr size_t kSteps = 1000;
    const size_t shards = catalog->shardCount();
    ProgressBar bar(kSteps * shards, "compact");
    // The steps already drawn for each shard, needed because advance takes an increment while the
    // callback gets a running position.
    std::vector<size_t> shown(shards, 0);
    const std::vector<KeyCompaction> done = catalog->compactKeys([&](size_t shard, int64_t part, int64_t total) {
        // 1000 of 4000 postings give step 250. A total of zero counts as done at once, which also
        // avoids dividing by zero. The product is formed in double, so a large part cannot
        // overflow.
        const size_t now = total > 0 ? static_cast<size_t>(static_cast<double>(part) * kSteps / static_cast<double>(total)) : kSteps;
        // Both values are unsigned: without the test, a position behind the last one would wrap
        // round to a huge step.
        if (now > shown[shard]) bar.advance(now - shown[shard]);
        shown[shard] = std::max(shown[shard], now);
    });
    bar.finish();
    if (options.json) {
        nlohmann::ordered_json out = {{"shards", nlohmann::ordered_json::array()}};
        for (const KeyCompaction& shard : done)
            out["shards"].push_back({{"segments_before", shard.segments},
                                     {"postings_before", shard.postings},
                                     {"postings", shard.kept}});
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    for (size_t s = 0; s < done.size(); ++s) {
        std::cout << "shard " << s + 1 << ": ";
        // A shard with no segment or a single one has nothing to merge, so its posting counts are
        // not printed.
        if (done[s].segments < 2)
            std::cout << done[s].segments << " key segment, left as it was\n";
        else
            std::cout << done[s].segments << " key segments merged into one: " << done[s].kept << " postings kept, "
                      << done[s].postings - done[s].kept << " of removed songs and common keys dropped\n";
    }
    return 0;
}

int list(const CatalogOptions& options) {
    // The catalog is a temporary that is gone at the end of this statement; the printing below
    // works on the list alone.
    const auto tracks = openToRead(options)->listTracks();
    if (options.json) {
        // Made an array explicitly, so an empty catalog prints [] and not null. ordered_json keeps
        // the keys in the order written here, where plain json would sort them.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const TrackInfo& track : tracks) {
            out.push_back({{"id", track.id},
                           {"artist", track.artist},
                           {"title", track.title},
                           {"duration", track.durationSeconds},
                           {"source", track.sourcePath},
                           {"sha256", track.digest}});
        }
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    for (const TrackInfo& track : tracks) {
        // One record a line, whatever the tags and file names hold; --json keeps them exact.
        std::cout << track.id << "\t" << minutesAndSeconds(track.durationSeconds) << "\t"
                  << TerminalText::safe(track.artist + " - " + track.title) << "\t"
                  << TerminalText::safe(track.sourcePath, std::string::npos) << "\n";
    }
    return 0;
}

int remove(const CatalogOptions& options) {
    // A false result is taken to mean that no song has this id, and becomes exit status 1.
    if (!open(options)->removeTrack(options.removeId)) {
        std::cerr << "kestrel catalog: no track " << options.removeId << "\n";
        return 1;
    }
    std::cout << "removed track " << options.removeId << "\n";
    return 0;
}

int stats(const CatalogOptions& options) {
    const CatalogStats stats = openToRead(options)->stats();
    const double hours = stats.totalSeconds / 3600.0;
    // Megabytes are millions of bytes: 25,000,000 bytes for 36,000 seconds, or 10 hours, give 2.5.
    // An empty catalog gives 0 instead of a division by zero, whose result JSON could not hold as
    // a number.
    const double megabytesPerHour = hours > 0 ? stats.fileBytes / 1e6 / hours : 0.0;
    if (options.json) {
        nlohmann::ordered_json out = {{"tracks", stats.tracks},
                                      {"seconds", stats.totalSeconds},
                                      {"index_entries", stats.indexEntries},
                                      {"onsets", stats.onsets},
                                      {"file_bytes", stats.fileBytes},
                                      {"megabytes_per_hour", megabytesPerHour}};
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    char line[160];
    // The casts make the arguments fit %lld whatever integer type the fields have.
    std::snprintf(line, sizeof line, "%lld tracks, %.2f hours of audio\n", static_cast<long long>(stats.tracks), hours);
    std::cout << line;
    std::snprintf(line, sizeof line, "%lld index entries, %lld onsets\n", static_cast<long long>(stats.indexEntries),
                  static_cast<long long>(stats.onsets));
    std::cout << line;
    std::snprintf(line, sizeof line, "%.2f MB on disk, %.2f MB per hour of audio\n", stats.fileBytes / 1e6,
                  megabytesPerHour);
    std::cout << line;
    return 0;
}

// The exit status is the same with and without --json, so a script can rely on it without reading
// the output.
int check(const CatalogOptions& options) {
    const auto catalog = openToRead(options);
    const size_t tracks = catalog->trackIds().size();
    const std::vector<CatalogProblem> problems = catalog->check();
    if (options.json) {
        nlohmann::ordered_json out = {{"tracks", tracks}, {"problems", nlohmann::ordered_json::array()}};
        for (const CatalogProblem& problem : problems) {
            nlohmann::ordered_json entry = {{"what", problem.what}};
            // A problem without a positive track id belongs to no particular song: it gets no id
            // here and no remove hint in the text form.
            if (problem.trackId > 0) entry["id"] = problem.trackId;
            out["problems"].push_back(entry);
        }
        // Problem texts may hold bytes that are not valid UTF-8. By default dump throws on these;
        // with replace it writes a substitute character and the report still comes out.
        std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
        for (const CatalogProblem& problem : problems) {
            std::cout << TerminalText::safe(problem.what, std::string::npos);
            if (problem.trackId > 0) std::cout << "; kestrel catalog remove " << problem.trackId << " clears it";
            std::cout << "\n";
        }
        if (problems.empty()) std::cout << "the catalog is sound: " << tracks << " tracks read\n";
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace

Command addCatalogCommand(CLI::App& app) {
    // The parser keeps references to these fields and fills them after this function has returned.
    // The copy of the pointer held by command.run keeps them alive, so the Command must outlive
    // parsing.
    auto options = std::make_shared<CatalogOptions>();
    Command command;
    command.parser = app.add_subcommand("catalog", "Look after the catalog of the local identification service");
    command.parser->add_option("--catalog", options->catalog,
                               "Catalog file (default: $XDG_DATA_HOME/kestrel/catalog.sqlite) or postgresql:// URL")
        ->type_name("FILE|URL");
    command.parser->require_subcommand(1);
    // Lets --catalog stand after the subcommand too, as in `catalog list --catalog FILE`.
    // Subcommands inherit this setting when they are created, so it must come before the
    // add_subcommand calls below.
    command.parser->fallthrough();
    CLI::App* listCommand = command.parser->add_subcommand("list", "Every song: id, length, artist - title, source");
    listCommand->add_flag("--json", options->json, "As a JSON array");
    CLI::App* removeCommand = command.parser->add_subcommand("remove", "Take a song out of the catalog");
    // Being required, the id is always given by the user when remove runs; the default of 0 is not
    // used.
    removeCommand->add_option("ID", options->removeId, "The song's id (see list)")->required();
    CLI::App* statsCommand = command.parser->add_subcommand("stats", "Size of the catalog and of its index");
    statsCommand->add_flag("--json", options->json, "As a JSON object");
    CLI::App* checkCommand = command.parser->add_subcommand(
        "check", "Read every song's data and check the file; exit status 1 when something is damaged");
    checkCommand->add_flag("--json", options->json, "As a JSON object");
    CLI::App* migrateCommand = command.parser->add_subcommand(
        "migrate", "Copy every song of a catalog into a catalog on PostgreSQL (songs already there are kept)");
    migrateCommand->add_option("FROM", options->migrateFrom, "The catalog file to copy")->required();
    migrateCommand->add_option("TO", options->migrateTo,
                               "The record database, postgresql://USER@HOST/DB (shards from "
                               "$XDG_CONFIG_HOME/kestrel/catalog.conf; passwords from ~/.pgpass)")
        ->required();
    migrateCommand->add_flag("--json", options->json, "As a JSON object");
    CLI::App* compactCommand = command.parser->add_subcommand(
        "compact", "Merge each shard's key segments of a catalog on PostgreSQL into one, while it serves");
    compactCommand->add_flag("--json", options->json, "As a JSON object");
    // The captured subcommand pointers belong to the parser, so app must still exist when this
    // runs.
    command.run = [options, listCommand, removeCommand, statsCommand, checkCommand, migrateCommand, compactCommand] {
        // Opening and reading catalogs may throw; here that becomes one line on standard error and
        // status 1.
        try {
            if (listCommand->parsed()) return list(*options);
            if (removeCommand->parsed()) return remove(*options);
            if (statsCommand->parsed()) return stats(*options);
            if (checkCommand->parsed()) return check(*options);
            if (migrateCommand->parsed()) return migrate(*options);
            if (compactCommand->parsed()) return compact(*options);
        } catch (const std::exception& failure) {
            std::cerr << "kestrel catalog: " << failure.what() << "\n";
            return 1;
        }
        // Reached only if no subcommand was parsed, which require_subcommand(1) already turns into
        // a parse error.
        return 2;
    };
    return command;
}

}  // namespace kestrel::cli
