/*
 * Checks an export request on the caller's thread, then hands the remuxing to one worker thread
 * that reports back through the completion. importAsset resolves the URL and tests source and
 * destination before it starts run; a refusal leaves the state NotStarted, so the same exporter
 * may be asked again. The mutex guards the state, the failure text and the finished flag, while
 * cancelRequested is atomic because the remuxer is given it while the worker runs. The outcome is
 * published before the completion runs, and finished is set only after it returns.
 */
#include "platform/MediaLibraryExporter.h"

#include <memory>
#include <optional>

#include "platform/FfmpegModule.h"
#include "platform/LibraryAssetUrl.h"
#include "platform/Log.h"

namespace kestrel {

MediaLibraryExporter::MediaLibraryExporter(std::filesystem::path root) : libraryRoot(std::move(root)) {}

MediaLibraryExporter::~MediaLibraryExporter() {
    if (worker.joinable()) worker.join();
}

MediaLibraryExporter::Refusal MediaLibraryExporter::importAsset(const std::string& assetUrl,
                                                                const std::filesystem::path& destination,
                                                                Completion onCompletion) {
    {
        std::lock_guard lock(mutex);
        if (state != Outcome::NotStarted) return Refusal::AlreadyStarted;
    }
    const std::optional<LibraryAssetUrl> url = LibraryAssetUrl::parse(assetUrl);
    if (!url) return Refusal::UnknownItem;
    const std::filesystem::path source = libraryRoot / url->relativePath;
    std::error_code error;
    if (!std::filesystem::is_regular_file(source, error)) return Refusal::MissingItem;
    // symlink_status does not follow links, so even a link that points nowhere counts as taken.
    if (std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found) {
        return Refusal::DestinationTaken;
    }
    {
        std::lock_guard lock(mutex);
        state = Outcome::Running;
    }
    // Stored before the thread exists, so run can use it without taking the lock.
    completion = std::move(onCompletion);
    worker = std::thread(&MediaLibraryExporter::run, this, source, url->kind, destination);
    return Refusal::None;
}

void MediaLibraryExporter::run(std::filesystem::path source, std::string kind, std::filesystem::path destination) {
    const std::filesystem::path partial = destination.string() + ".part";
    std::string failure;
    RemuxResult result = RemuxResult::Failed;
    try {
        if (const FfmpegModuleApi* ffmpeg = FfmpegModule::api()) {
            result = ffmpeg->remux(source, kind, partial, cancelRequested, failure);
        } else {
            failure = FfmpegModule::loadError();
        }
    } catch (const std::exception& exception) {
        failure = exception.what();
        result = RemuxResult::Failed;
    }
    std::error_code error;
    if (result == RemuxResult::Done) {
        // The copy says what the user listens to: readable by the user alone.
        std::filesystem::permissions(partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     error);
        std::filesystem::rename(partial, destination, error);
        if (error) {
            failure = "cannot put the copy in place: " + error.message();
            result = RemuxResult::Failed;
        }
    }
    // Failure and cancellation both come here; removing a partial file that was never created is
    // no error.
    if (result != RemuxResult::Done) std::filesystem::remove(partial, error);
    if (result == RemuxResult::Failed) Log::line("export failed: %s", failure.c_str());
    {
        std::lock_guard lock(mutex);
        state = result == RemuxResult::Done ? Outcome::Completed
                : result == RemuxResult::Cancelled ? Outcome::Cancelled
                                              : Outcome::Failed;
        failureText = failure;
    }
    // Called with the mutex released, because outcome and failure lock it and the completion may
    // call both.
    completion(*this);
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finishedChanged.notify_all();
}

// Nothing resets the flag, so a cancel that comes before importAsset still cancels the export
// started later.
void MediaLibraryExporter::cancelExport() { cancelRequested = true; }

MediaLibraryExporter::Outcome MediaLibraryExporter::outcome() const {
    std::lock_guard lock(mutex);
    return state;
}

std::string MediaLibraryExporter::failure() const {
    std::lock_guard lock(mutex);
    return failureText;
}

void MediaLibraryExporter::waitUntilFinished() {
    std::unique_lock lock(mutex);
    // Waiting for the state alone would end too early, since it changes before the completion
    // runs. The NotStarted test keeps a caller from blocking forever when no export began.
    finishedChanged.wait(lock, [this] { return state == Outcome::NotStarted || finished; });
}

}  // namespace kestrel
