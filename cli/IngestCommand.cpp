/*
 * Adds song files to a catalog, preparing several at once. The inputs are first flattened into one
 * list; jobs then prepare each file into the slot with the same index, and a second callback
 * stores the slot, reports it and empties it. What goes wrong while storing is written back into
 * the slot's outcome, so the same branches count and print it as for a song that was not ready to
 * store. A summary ends the run.
 */
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ParallelRunner.h"
#include "cli/Command.h"
#include "cli/ProgressBar.h"
#include "platform/DeviceInfo.h"
#include "platform/TerminalText.h"
#include "service/Catalog.h"
#include "service/SongIngester.h"

namespace kestrel::cli {
namespace {

// Zero jobs means that the number is worked out from cores and memory. An empty artist or title
// means that none was given.
struct IngestOptions {
    unsigned jobs = 0;
    std::string artist;
    std::string title;
    std::string catalog;
    std::vector<std::string> inputs;
};

// Files as given, and every regular file below a directory, in name order. A directory
// link is not followed, so a link loop cannot make the walk endless.
std::vector<std::filesystem::path> collectFiles(const std::vector<std::string>& inputs, bool& missing) {
    std::vector<std::filesystem::path> files;
    for (const std::string& input : inputs) {
        // The overloads that take an error code are used throughout, so an unreadable path gives a
        // message instead of an exception that would end the run.
        std::error_code error;
        const std::filesystem::path path(input);
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> found;
            // increment(error) is used because ++ would throw. An error ends the walk of this
            // directory, but the files found up to then are kept.
            for (auto it = std::filesystem::recursive_directory_iterator(
                     path, std::filesystem::directory_options::skip_permission_denied, error);
                 !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
                // A separate code, because the loop stops on `error`: one entry whose type cannot
                // be read is passed over and the walk goes on.
                std::error_code kind;
                if (it->is_regular_file(kind)) found.push_back(it->path());
            }
            if (error)
                std::cerr << "kestrel ingest: cannot read all of " << TerminalText::safe(input) << ": "
                          << error.message() << "\n";
            // Directory order is unspecified, so sorting makes track numbers repeatable. Each
            // directory is sorted by itself and the inputs keep their given order: "z.wav music"
            // puts z.wav before everything in music.
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (std::filesystem::exists(path, error)) {
            // A device or FIFO named directly gets through here, unlike one found below a
            // directory, and is refused later with a message of its own.
            files.push_back(path);
        } else {
            std::cerr << "kestrel ingest: " << TerminalText::safe(input) << ": no such file or directory\n";
            // The remaining inputs are still ingested; the flag only makes the exit status 1 at
            // the end.
            missing = true;
        }
    }
    return files;
}

int runIngest(const IngestOptions& options) {
    bool missing = false;
    const std::vector<std::filesystem::path> files = collectFiles(options.inputs, missing);
    std::unique_ptr<Catalog> catalog;
    try {
        catalog = openCatalogAt(options.catalog);
    } catch (const std::exception& failure) {
        std::cerr << "kestrel ingest: " << failure.what() << "\n";
        return 1;
    }
    SongIngester ingester(*catalog, options.artist.empty() ? std::nullopt : std::optional(options.artist),
                          options.title.empty() ? std::nullopt : std::optional(options.title));

    // One slot per file, made up front: jobs write to different elements at the same time, so the
    // vector must not grow while they run.
    std::vector<SongIngester::Prepared> prepared(files.size());
    size_t added = 0, duplicates = 0, failed = 0;
    ProgressBar bar(files.size(), "ingest");
    // A song is indexed as it is decoded: a job takes about 60 MB above the program's own
    // 50 MB whatever the song's length (a 2-hour file included), and the index of a long
    // song, waiting to be stored, up to 20 MB more. By default no more songs at once than
    // the memory holds at 150 MB each, and no song started more than two per job ahead of
    // the one being stored.
    constexpr unsigned long long kBytesPerJob = 150ull << 20;
    // A number given with -j is used as it is, without a look at the free memory.
    const unsigned jobs = options.jobs > 0 ? options.jobs
                                           : ParallelRunner::threadsThatFit(std::thread::hardware_concurrency(),
                                                                            DeviceInfo::availableMemory(), kBytesPerJob);
    ParallelRunner runner(jobs, 2 * static_cast<size_t>(jobs));
    runner.run(
        files.size(),
        [&](size_t i) {
            // Runs on several threads at once, so it may write to no slot but its own. The bar
            // moves on when a song is prepared, not when it is stored.
            prepared[i] = ingester.prepare(files[i]);
            bar.advance();
        },
        [&](size_t i) {
            // The counters and the store are used here without a lock, so this callback must run
            // for one song at a time.
            SongIngester::Prepared& song = prepared[i];
            const std::string name = files[i].string();
            if (song.outcome == SongIngester::Prepared::Outcome::Ready) {
                try {
                    const int64_t id = ingester.store(song);
                    ++added;
                    bar.printAbove(stdout, "added " + std::to_string(id) + ": " +
                                               TerminalText::safe(song.info.artist + " - " + song.info.title + " (" +
                                                                  name + ")"));
                } catch (const DuplicateTrack& duplicate) {
                    // Another song of this run may have been stored since this one was prepared,
                    // so a duplicate can still turn up at this point.
                    song.outcome = SongIngester::Prepared::Outcome::Duplicate;
                    song.existingId = duplicate.existingId;
                } catch (const std::exception& failure) {
                    song.outcome = SongIngester::Prepared::Outcome::Failed;
                    song.error = failure.what();
                }
            }
            if (song.outcome == SongIngester::Prepared::Outcome::Duplicate) {
                ++duplicates;
                bar.printAbove(stderr, "skipped " + TerminalText::safe(name) + ": already in the catalog as track " +
                                           std::to_string(song.existingId));
            } else if (song.outcome == SongIngester::Prepared::Outcome::Failed) {
                ++failed;
                // The whole message is made printable, since the error text may quote characters
                // from the file as well.
                bar.printAbove(stderr, TerminalText::safe("skipped " + name + ": " + song.error));
            }
            // Lets go of the prepared index. Without this, memory would grow with every song on
            // the list.
            song = SongIngester::Prepared{};
        });
    bar.finish();
    std::cerr << "kestrel ingest: " << added << " added, " << duplicates << " already there, " << failed
              << " skipped for errors\n";
    // Duplicates do not count as a failure: 3 added and 1 already there gives 0, while a single
    // unreadable file or missing input gives 1.
    return failed > 0 || missing ? 1 : 0;
}

}  // namespace

Command addIngestCommand(CLI::App& app) {
    // Shared with `run`, because the parser fills it through references after this function has
    // returned.
    auto options = std::make_shared<IngestOptions>();
    Command command;
    command.parser = app.add_subcommand(
        "ingest",
        "Add songs to the catalog of the local identification service: each file whole, or every file\n"
        "below a directory; artist and title come from the file's tags unless given");
    // 0 passes the check and means the same as leaving the option out.
    command.parser->add_option("-j,--jobs", options->jobs,
                               "Files indexed at once (default: one per core, fewer when the free memory would not "
                               "hold 150 MB for each)")
        ->check(CLI::NonNegativeNumber);
    command.parser->add_option("--artist", options->artist, "Artist to store instead of the tag's");
    command.parser->add_option("--title", options->title, "Title to store instead of the tag's");
    command.parser->add_option("--catalog", options->catalog,
                               "Catalog file (default: $XDG_DATA_HOME/kestrel/catalog.sqlite) or postgresql:// URL")
        ->type_name("FILE|URL");
    command.parser->add_option("FILE", options->inputs, "Song file or directory")->required();
    command.run = [options] { return runIngest(*options); };
    return command;
}

}  // namespace kestrel::cli
