#include "service/TrackIndexer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/SongSynth.h"

namespace kestrel {
namespace {

// FNV-1a over every field of the index, in its stored order.
class Digest {
public:
    void add(uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash ^= (value >> (8 * i)) & 0xff;
            hash *= 0x100000001b3ull;
        }
    }
    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
        return text;
    }

private:
    uint64_t hash = 0xcbf29ce484222325ull;
};

std::string digestOf(const TrackIndex& index) {
    Digest digest;
    for (const IndexEntry& entry : index.entries) {
        digest.add(entry.code, 4);
        digest.add(entry.time, 4);
    }
    for (const OnsetMark& mark : index.onsets) {
        digest.add(mark.time, 4);
        digest.add(mark.band, 1);
        digest.add(mark.inWholeSong, 1);
        digest.add(mark.firstWindow, 4);
        digest.add(mark.windowCount, 4);
    }
    return digest.hex();
}

// Catalogs already stored hold these indexes; a query is matched against them with codes
// of today's generator, so the indexer must keep giving exactly these.
TEST(TrackIndexer, GivesTheIndexesStoredCatalogsHold) {
    const struct {
        double seconds;
        unsigned seed;
        TrackIndexer::Settings settings;
        size_t entries, onsets;
        const char* digest;
    } cases[] = {
        // Without fresh whitening: the indexes of catalogs stored before it came.
        {40.0, 11, {0.25, 12.0, {}, false, 0.0}, 4172, 487, "29836c5f8d540e5f"},
        {95.0, 3, {0.25, 12.0, {}, false, 0.0}, 11486, 1217, "34f606b0ea3a4b87"},
        {4.0, 5, {0.25, 12.0, {}, false, 0.0}, 8, 24, "6078eeb668803ae3"},  // shorter than one window
        {30.0, 8, {0.5, 8.0, {}, false, 0.0}, 2196, 331, "f46d5f2efb924cad"},
        {30.0, 8, {0.25, 12.0, {0.3f, 1.5f}, false, 0.0}, 3137, 349, "66437b86af8dcd02"},
        {30.0, 8, {0.25, 12.0, {0.3f, 1.5f}, true, 0.0}, 3137, 363, "42bd05ecacde987a"},
        // Today's: windows whitened afresh every 2 s add the codes of a client's first seconds.
        {40.0, 11, {}, 6004, 487, "c119e61bfce85831"},
        {95.0, 3, {}, 16672, 1217, "878f8bf569d4b6c4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, seed " << c.seed);
        const std::vector<float> pcm = test::synthSong(c.seconds, c.seed, 11025, test::Playing::Machine);
        const TrackIndex index = TrackIndexer(c.settings).index(pcm.data(), pcm.size());
        EXPECT_EQ(index.entries.size(), c.entries);
        EXPECT_EQ(index.onsets.size(), c.onsets);
        EXPECT_EQ(digestOf(index), c.digest);
        EXPECT_EQ(index.windowSpacingSeconds, c.settings.restartSpacingSeconds);
    }
}

}  // namespace
}  // namespace kestrel
