#include "service/TrackIndexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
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
        size_t samples;  // 0: the whole song
        TrackIndexer::Settings settings;
        size_t entries, onsets;
        const char* digest;
    } cases[] = {
        // Without fresh whitening: the indexes of catalogs stored before it came.
        {40.0, 11, 0, {0.25, 12.0, {}, false, 0.0}, 4172, 487, "29836c5f8d540e5f"},
        {95.0, 3, 0, {0.25, 12.0, {}, false, 0.0}, 11486, 1217, "34f606b0ea3a4b87"},
        {4.0, 5, 0, {0.25, 12.0, {}, false, 0.0}, 8, 24, "6078eeb668803ae3"},  // shorter than one window
        {30.0, 8, 0, {0.5, 8.0, {}, false, 0.0}, 2196, 331, "f46d5f2efb924cad"},
        {30.0, 8, 0, {0.25, 12.0, {0.3f, 1.5f}, false, 0.0}, 3137, 349, "66437b86af8dcd02"},
        {30.0, 8, 0, {0.25, 12.0, {0.3f, 1.5f}, true, 0.0}, 3137, 363, "42bd05ecacde987a"},
        // Today's: windows whitened afresh every 2 s add the codes of a client's first seconds.
        {40.0, 11, 0, {}, 6004, 487, "c119e61bfce85831"},
        {95.0, 3, 0, {}, 16672, 1217, "878f8bf569d4b6c4"},
        // Indexed a stretch at a time as the song is read; these were recorded from the
        // indexer that held the whole song, across the joins of whitening blocks
        // (10000 samples), of fresh windows and of the stretches the indexer works in.
        {300.0, 21, 0, {}, 83243, 5242, "c7ccb22e826f496f"},
        {12.0, 6, 100000, {}, 1193, 142, "c3d1873260b542b0"},
        {12.0, 6, 100001, {}, 1193, 142, "c3d1873260b542b0"},
        {12.0, 6, 3 * 11025 + 1, {}, 46, 31, "88ccb97c12ad9d02"},
        {12.0, 6, 3 * 11025 + 40000, {}, 535, 97, "ac6ba5ca8ae650f3"},
        {1.0, 6, 135, {}, 0, 0, "cbf29ce484222325"},  // one subband frame
        {1.0, 6, 2000, {}, 0, 5, "dd0122529eee7f7e"},
        {40.0, 7, 32 * (8192 + 4134 + 1) + 7, {}, 5650, 451, "0f53a5aa778b9a16"},
        {40.0, 7, 32 * 8192 * 2 + 100, {}, 6587, 536, "da565948344431f4"},
        {130.0, 4, 0, {0.25, 12.0, {0.3f, 1.5f}, true, 2.0}, 40634, 2408, "f83c3d992c894539"},
        {200.0, 9, 0, {0.5, 8.0, {}, false, 2.0}, 31551, 2636, "1b8e007c0ac137ff"},
        {60.0, 2, 0, {0.25, 2.0, {}, false, 0.0}, 1954, 857, "37b120596fccbc5e"},  // windows under 3 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, seed " << c.seed << ", " << c.samples << " samples");
        std::vector<float> pcm = test::synthSong(c.seconds, c.seed, 11025, test::Playing::Machine);
        if (c.samples > 0) pcm.resize(c.samples);
        const TrackIndex index = TrackIndexer(c.settings).index(pcm.data(), pcm.size());
        EXPECT_EQ(index.entries.size(), c.entries);
        EXPECT_EQ(index.onsets.size(), c.onsets);
        EXPECT_EQ(digestOf(index), c.digest);
        EXPECT_EQ(index.windowSpacingSeconds, c.settings.restartSpacingSeconds);
    }
}

// Hands a song out in pieces of the given sizes, in turn.
class PiecewiseSource : public SampleSource {
public:
    PiecewiseSource(const std::vector<float>& song, std::vector<size_t> sizes) : pcm(song), pieces(std::move(sizes)) {}
    size_t read(float* out, size_t room) override {
        const size_t n = std::min({room, pieces[turn++ % pieces.size()], pcm.size() - at});
        std::copy(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + n), out);
        at += n;
        return n;
    }
    void rewind() override { at = 0; }

private:
    const std::vector<float>& pcm;
    std::vector<size_t> pieces;
    size_t at = 0;
    size_t turn = 0;
};

TEST(TrackIndexer, ReadsASongInPiecesAndHoldsTheSameFewSecondsOfItHoweverLong) {
    const std::vector<float> shortSong = test::synthSong(100.0, 12, 11025, test::Playing::Machine);
    const std::vector<float> longSong = test::synthSong(600.0, 12, 11025, test::Playing::Machine);
    const TrackIndex whole = TrackIndexer().index(shortSong.data(), shortSong.size());
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{1, 9999, 10001, 3}, {44100}, {7, 100000}}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << pieces[0] << " samples first");
        PiecewiseSource source(shortSong, pieces);
        EXPECT_EQ(digestOf(TrackIndexer().index(source)), digestOf(whole));
    }

    size_t heldShort = 0, heldLong = 0;
    PiecewiseSource shortSource(shortSong, {44100});
    PiecewiseSource longSource(longSong, {44100});
    TrackIndexer().index(shortSource, &heldShort);
    TrackIndexer().index(longSource, &heldLong);
    // A fresh window of 12 s, a stretch of energies (36 s of them, 4 floats a sample) and
    // what a read brings: about 70 s of audio in floats (3 MB), whatever the length.
    EXPECT_LT(heldShort, size_t{80 * 11025});
    EXPECT_LT(heldLong, heldShort + 11025);
}

TEST(TrackIndexer, RefusesTooFewSamplesAndAReadThatFails) {
    const std::vector<float> tiny(134, 0.5f);
    EXPECT_THROW(TrackIndexer().index(tiny.data(), tiny.size()), std::invalid_argument);

    struct FailingSource : SampleSource {
        size_t read(float* out, size_t room) override {
            if (given > 5 * 11025) throw std::runtime_error("damaged");
            std::fill(out, out + room, 0.25f);
            given += room;
            return room;
        }
        size_t given = 0;
    } failing;
    EXPECT_THROW(TrackIndexer().index(failing), std::runtime_error);
    // Noise passes read the song twice; a song that cannot be read again is refused.
    TrackIndexer::Settings noisy;
    noisy.noiseFloors = {0.5f};
    struct OneShot : SampleSource {
        size_t read(float*, size_t) override { return 0; }
    } oneShot;
    EXPECT_THROW(TrackIndexer(noisy).index(oneShot), std::logic_error);
}

}  // namespace
}  // namespace kestrel
