#pragma once
// Copies one song of the music library, named by its asset URL, into a file without
// re-encoding: an mp3 item becomes the bare MP3 stream (no ID3 or APE tags, no Xing/Info
// frame), m4a, wav, aif, ogg, opus and flac items stay files of their kind holding only the audio.
// The export runs on a thread of the exporter's own, and its completion runs there too,
// exactly once, whether the export succeeded, failed or was cancelled.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kestrel {

class MediaLibraryExporter {
public:
    // Why an export did not start; the completion never runs after a refusal.
    enum class Refusal {
        None,              // started
        UnknownItem,       // no asset URL of the library, or a kind it does not take
        MissingItem,       // the library has no such file (any more)
        DestinationTaken,  // something is already at the destination
        AlreadyStarted,    // one exporter makes one export
    };
    enum class Outcome { NotStarted, Running, Completed, Failed, Cancelled };
    using Completion = std::function<void(MediaLibraryExporter&)>;

    explicit MediaLibraryExporter(std::filesystem::path libraryRoot);
    // Waits for a running export and its completion to end; so the exporter must not be
    // destroyed from inside its own completion.
    ~MediaLibraryExporter();
    MediaLibraryExporter(const MediaLibraryExporter&) = delete;
    MediaLibraryExporter& operator=(const MediaLibraryExporter&) = delete;

    // Returns at once; the audio appears at `destination` only when complete (it is
    // written under a temporary name beside it and renamed), and nothing is left behind
    // after a failure or a cancellation.
    Refusal importAsset(const std::string& assetUrl, const std::filesystem::path& destination,
                        Completion completion);

    // Asks a running export to stop; its completion still runs, with Outcome::Cancelled.
    void cancelExport();

    Outcome outcome() const;
    std::string failure() const;  // why the export failed; empty otherwise
    // Blocks until the completion has returned (at once when nothing was started); not
    // for use inside the completion.
    void waitUntilFinished();

private:
    void run(std::filesystem::path source, std::string kind, std::filesystem::path destination);

    std::filesystem::path libraryRoot;
    Completion completion;
    std::thread worker;
    std::atomic<bool> cancelRequested{false};
    mutable std::mutex mutex;
    std::condition_variable finishedChanged;
    Outcome state = Outcome::NotStarted;
    bool finished = false;
    std::string failureText;
};

}  // namespace kestrel
