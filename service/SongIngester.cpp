/*
 * Turns an audio file into a catalog track in two steps. prepare checks the file, digests it,
 * looks for a duplicate, then decodes and indexes it in one pass and fills in the names; it only
 * reads the catalog. store does the writing and does not look at the outcome, so callers must pass
 * it only songs that are Ready.
 */
#include "service/SongIngester.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/MonoFileDecoder.h"
#include "codegen/CodeGenerator.h"
#include "platform/AudioTags.h"
#include "service/ContentDigest.h"

namespace kestrel {
namespace {

constexpr double kSampleRate = 11025.0;
// A song must give the detector a few seconds to work with.
constexpr size_t kFewestSamples = 3 * 11025;

// Not derived from std::exception, so prepare's general handler would not catch it; it has to be
// caught right around the indexing call.
struct ReadFailure {};

// The decoded file as the indexer reads it.
class FileSource : public SampleSource {
public:
    explicit FileSource(MonoFileReader& decoded) : reader(decoded) {}
    size_t read(float* out, size_t room) override {
        size_t got = 0;
        if (!reader.read(out, room, got, &reason)) throw ReadFailure{};
        // Counting here gives the length check and the duration without a second pass over the
        // audio.
        samples += got;
        return got;
    }

    MonoFileReader& reader;
    size_t samples = 0;
    std::string reason;  // why a read failed
};

}  // namespace

SongIngester::SongIngester(Catalog& target, std::optional<std::string> givenArtist,
                           std::optional<std::string> givenTitle)
    : catalog(target), artist(std::move(givenArtist)), title(std::move(givenTitle)) {}

SongIngester::Prepared SongIngester::prepare(const std::filesystem::path& file) const {
    Prepared song;
    try {
        // The path is tidied as text only: "a/../b" becomes "b", but symbolic links are not
        // resolved.
        song.info.sourcePath = std::filesystem::absolute(file).lexically_normal().string();
        // The digest reads the file whole: a FIFO would block it, a device never end.
        if (!std::filesystem::is_regular_file(file)) {
            song.error = "not a regular file (a FIFO, device or socket)";
            return song;
        }
        song.info.digest = ContentDigest::ofFile(file);
        // Looked up before decoding, so a song already in the catalog costs no more than its
        // digest.
        if (const auto existing = catalog.findByDigest(song.info.digest)) {
            song.outcome = Prepared::Outcome::Duplicate;
            song.existingId = existing->id;
            return song;
        }
        std::string reason;
        const std::unique_ptr<MonoFileReader> reader =
            MonoFileReader::open(file.string(), CodeGenerator::kMaxSamples, &reason);
        if (!reader) {
            song.error = reason.empty() ? "not an audio file kestrel can decode" : reason;
            return song;
        }
        // Indexed as it is decoded; a song too short to index is known only at its end.
        FileSource source(*reader);
        try {
            song.index = indexer.index(source);
        } catch (const ReadFailure&) {
            song.error = source.reason.empty() ? "not an audio file kestrel can decode" : source.reason;
            return song;
        } catch (const std::invalid_argument&) {
            // The indexer's complaint about a short song is dropped in favour of the clearer
            // message below; with 33,075 samples or more it has another cause and goes on to the
            // outer handler.
            if (source.samples >= kFewestSamples) throw;
        }
        if (source.samples < kFewestSamples) {
            song.index = {};
            song.error = "too short to index (less than 3 seconds of audio)";
            return song;
        }
        // For example, 2,205,000 samples make 200 seconds.
        song.info.durationSeconds = static_cast<double>(source.samples) / kSampleRate;

        const auto tags = AudioTags::read(file);
        // A given title wins even when it is empty; an empty tag counts as missing and falls back
        // to the file name without its extension.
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
