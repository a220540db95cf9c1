#include "service/SongIngester.h"

#include <vector>

#include "platform/MonoFileDecoder.h"
#include "codegen/CodeGenerator.h"
#include "platform/AudioTags.h"
#include "service/ContentDigest.h"

namespace kestrel {
namespace {

constexpr double kSampleRate = 11025.0;
// A song must give the detector a few seconds to work with.
constexpr size_t kFewestSamples = 3 * 11025;

}  // namespace

SongIngester::SongIngester(Catalog& target, std::optional<std::string> givenArtist,
                           std::optional<std::string> givenTitle)
    : catalog(target), artist(std::move(givenArtist)), title(std::move(givenTitle)) {}

SongIngester::Prepared SongIngester::prepare(const std::filesystem::path& file) const {
    Prepared song;
    try {
        song.info.sourcePath = std::filesystem::absolute(file).lexically_normal().string();
        // The digest reads the file whole: a FIFO would block it, a device never end.
        if (!std::filesystem::is_regular_file(file)) {
            song.error = "not a regular file (a FIFO, device or socket)";
            return song;
        }
        song.info.digest = ContentDigest::ofFile(file);
        if (const auto existing = catalog.findByDigest(song.info.digest)) {
            song.outcome = Prepared::Outcome::Duplicate;
            song.existingId = existing->id;
            return song;
        }
        std::vector<float> pcm;
        std::string reason;
        if (!decodeFileToMono(file.string(), pcm, CodeGenerator::kMaxSamples, &reason)) {
            song.error = reason.empty() ? "not an audio file kestrel can decode" : reason;
            return song;
        }
        if (pcm.size() < kFewestSamples) {
            song.error = "too short to index (less than 3 seconds of audio)";
            return song;
        }
        song.info.durationSeconds = static_cast<double>(pcm.size()) / kSampleRate;
        song.index = indexer.index(pcm.data(), pcm.size());
        pcm = {};

        const auto tags = AudioTags::read(file);
        song.info.title = title ? *title : (tags && !tags->title.empty() ? tags->title : file.stem().string());
        song.info.artist = artist ? *artist : (tags && !tags->artist.empty() ? tags->artist : "Unknown artist");
        song.outcome = Prepared::Outcome::Ready;
    } catch (const std::exception& failure) {
        song.outcome = Prepared::Outcome::Failed;
        song.error = failure.what();
    }
    return song;
}

int64_t SongIngester::store(const Prepared& song) { return catalog.addTrack(song.info, song.index); }

}  // namespace kestrel
