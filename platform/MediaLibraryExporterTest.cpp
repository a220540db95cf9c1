/*
 * Exports generated songs from one temporary folder to another and inspects the resulting bytes,
 * tags, permissions and completion calls. Most tests go through exportItem, which makes a new
 * exporter for one request and lets its destructor wait for the worker before the result is read.
 * The MP3 checks parse the stream frame by frame with code of their own instead of relying on the
 * program's tag reader. Because songs and exports live in separate folders, listing the second one
 * reveals a leftover temporary file.
 */
#include "platform/MediaLibraryExporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

#include "platform/AudioTags.h"
#include "platform/LibraryAssetUrl.h"
#include "tests/Fixtures.h"
#include "tests/TaggedMusic.h"

namespace kestrel {
namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened reads as no bytes at all, so an export that is missing shows up in
// the checks on size and content.
Bytes readAll(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(stream), {});
}

bool textAt(const Bytes& bytes, size_t offset, const std::string& text) {
    return offset + text.size() <= bytes.size() && std::equal(text.begin(), text.end(), bytes.begin() + offset);
}

// Walks MPEG-1 Layer III frames from the first byte; the number of frames when the
// frames tile the whole file exactly, else -1.
int bareMp3Frames(const Bytes& bytes) {
    // Indexed by the four-bit bitrate field of the header. The zeros at both ends stand for the
    // free and the forbidden bitrate, neither of which gives a frame length that can be computed
    // here.
    static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    size_t offset = 0;
    int frames = 0;
    while (offset < bytes.size()) {
        // The second byte may be 0xFA or 0xFB: the mask ignores only the bit that tells whether a
        // checksum follows. Anything between two frames, such as a tag, fails this test.
        if (offset + 4 > bytes.size() || bytes[offset] != 0xFF || (bytes[offset + 1] & 0xFE) != 0xFA) return -1;
        const int bitrate = kbps[bytes[offset + 2] >> 4];
        const int rate = rates[(bytes[offset + 2] >> 2) & 3];
        if (!bitrate || !rate) return -1;
        // Integer division drops the fraction, and the padding bit adds one byte. At 128 kbps and
        // 44100 Hz, 18432000 / 44100 gives 417 bytes, or 418 with padding.
        offset += 144 * bitrate * 1000 / rate + ((bytes[offset + 2] >> 1) & 1);
        ++frames;
    }
    // A last frame that is cut short pushes the offset past the end and gives -1. Empty input
    // gives 0, which is why the caller asks for more than zero frames.
    return offset == bytes.size() ? frames : -1;
}

// What the completion saw. After a refusal the defaults remain: no calls and NotStarted.
struct Finished {
    int calls = 0;
    std::thread::id thread;
    MediaLibraryExporter::Outcome outcome = MediaLibraryExporter::Outcome::NotStarted;
};

class MediaLibraryExporterTest : public ::testing::Test {
protected:
    std::filesystem::path song(const std::string& name, const std::string& title = "A Title",
                               const std::string& artist = "An Artist") {
        test::makeTaggedSong(music / name, 2.0, title, artist);
        return music / name;
    }

    std::string urlOf(const std::string& name) { return *LibraryAssetUrl::make(name); }

    // Runs one export to the end and reports how its completion was called.
    Finished exportItem(const std::string& url, MediaLibraryExporter::Refusal expected = {},
                        bool cancelFirst = false) {
        // Declared outside the exporter's block because the worker writes to it by reference. It
        // is read only after the destructor has joined that thread, so it needs no lock.
        Finished finished;
        {
            MediaLibraryExporter exporter(music.path());
            // Cancelling before the start makes the outcome certain; a cancel sent during the
            // export would race with a short song.
            if (cancelFirst) exporter.cancelExport();
            const auto refusal = exporter.importAsset(url, destination, [&](MediaLibraryExporter& self) {
                ++finished.calls;
                finished.thread = std::this_thread::get_id();
                finished.outcome = self.outcome();
            });
            EXPECT_EQ(refusal, expected);
        }  // the destructor waits for the completion
        return finished;
    }

    // Directory order is unspecified, so callers compare the result only when one name is
    // expected, or else look at its size.
    std::vector<std::string> documentsFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(documents.path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    test::TempDir music;
    test::TempDir documents;
    // Must stay below documents, since members are initialised in the order of their declaration.
    std::filesystem::path destination = documents / "temp_data";
};

// A bare MPEG stream: frames from the first byte to the last, no tag of any kind.
void expectBareMp3(const Bytes& bare) {
    ASSERT_GE(bare.size(), 4u);
    EXPECT_EQ(bare[0], 0xFF);
    // Together with the 0xFF before it, these three bits complete the eleven-bit frame sync.
    EXPECT_EQ(bare[1] & 0xE0, 0xE0);
    EXPECT_FALSE(textAt(bare, 0, "ID3"));
    // An ID3v1 tag fills the last 128 bytes of a file, and an ID3v2 footer the last 10.
    EXPECT_FALSE(textAt(bare, bare.size() - 128, "TAG"));
    EXPECT_FALSE(textAt(bare, bare.size() - 10, "3DI"));
    // No Xing/Info header frame: the first frame is audio (MPEG-1 stereo side info is 32 bytes).
    EXPECT_FALSE(textAt(bare, 36, "Xing") || textAt(bare, 36, "Info"));
    const int frames = bareMp3Frames(bare);
    ASSERT_GT(frames, 0) << "not a bare sequence of MPEG frames";
    // A frame holds 1152 samples, so two seconds take about 76.6 frames. The tolerance admits 73
    // to 80, which leaves room for encoder delay and padding but not for a lost stretch of audio.
    EXPECT_NEAR(frames * 1152 / 44100.0, 2.0, 0.1);  // all the audio, not re-encoded
    // The end is moved back by one to leave the literal's terminating zero out of the search.
    EXPECT_EQ(std::search(bare.begin(), bare.end(), std::begin("APETAGEX"), std::end("APETAGEX") - 1), bare.end());
}

// An APE tag (version 2, one item) as taggers put it before an ID3v1 tag.
Bytes apeTag() {
    // APE tags store their numbers with the lowest byte first, whatever the byte order of the
    // machine.
    auto le32 = [](Bytes& out, uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    const std::string key = "Title", value = "Ape Title";
    Bytes item;
    // The length counts the value alone, without the key or its closing zero. Here the item is 4 +
    // 4 + 5 + 1 + 9 = 23 bytes.
    le32(item, static_cast<uint32_t>(value.size()));
    le32(item, 0);
    item.insert(item.end(), key.begin(), key.end());
    item.push_back(0);
    item.insert(item.end(), value.begin(), value.end());
    // Header and footer share this 32-byte layout and differ only in their flags. It reads the
    // size of the item, so the item must be complete before the first call.
    auto frame = [&](uint32_t flags) {
        Bytes out{'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
        le32(out, 2000);
        // The size covers the items and the footer but not the header: 23 + 32 = 55, although the
        // whole tag takes 87 bytes.
        le32(out, static_cast<uint32_t>(item.size() + 32));
        le32(out, 1);
        le32(out, flags);
        out.resize(out.size() + 8, 0);
        return out;
    };
    // The top bit says that the tag has a header; bit 29 marks this block as that header and is
    // clear in the footer.
    Bytes tag = frame(0xA0000000u);
    tag.insert(tag.end(), item.begin(), item.end());
    const Bytes footer = frame(0x80000000u);
    tag.insert(tag.end(), footer.begin(), footer.end());
    return tag;
}

TEST_F(MediaLibraryExporterTest, AnMp3ItemBecomesTheBareMpegStream) {
    const Bytes original = readAll(song("tagged.mp3", "Tagged Title", "Tagged Artist"));
    ASSERT_TRUE(textAt(original, 0, "ID3"));  // the fixture really carries both tags
    ASSERT_TRUE(textAt(original, original.size() - 128, "TAG"));
    // The ID3v1 tag is taken off and put back after the APE tag, because it is recognised only at
    // the very end of the file.
    Bytes withApe(original.begin(), original.end() - 128);
    const Bytes ape = apeTag();
    withApe.insert(withApe.end(), ape.begin(), ape.end());
    withApe.insert(withApe.end(), original.end() - 128, original.end());
    std::ofstream(music / "ape.mp3", std::ios::binary).write(reinterpret_cast<const char*>(withApe.data()),
                                                             static_cast<std::streamsize>(withApe.size()));

    for (const char* name : {"tagged.mp3", "ape.mp3"}) {
        SCOPED_TRACE(name);
        // The exporter refuses a destination that exists, so the copy from the previous round has
        // to go first.
        std::filesystem::remove(destination);
        const Finished finished = exportItem(urlOf(name));
        EXPECT_EQ(finished.calls, 1);
        EXPECT_EQ(finished.outcome, MediaLibraryExporter::Outcome::Completed);
        expectBareMp3(readAll(destination));
        EXPECT_EQ(documentsFiles(), std::vector<std::string>{"temp_data"});
    }
}


TEST_F(MediaLibraryExporterTest, OtherKindsStayTheSameKindOfFileWithOnlyTheAudio) {
    struct Case {
        const char* name;
        size_t magicOffset;
        const char* magic;
    };
    // The offsets skip what precedes each mark: a four-byte box size in m4a, a chunk name and size
    // in wav and aif. An Ogg page with one segment has a 28-byte header, and Vorbis puts a packet
    // type byte before its name.
    const Case cases[] = {{"song.m4a", 4, "ftypM4A "}, {"song.wav", 8, "WAVE"}, {"song.aif", 8, "AIFF"},
                          {"song.flac", 0, "fLaC"},     {"song.ogg", 29, "vorbis"}, {"song.opus", 28, "OpusHead"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        song(c.name, "Kept Out", "Of The Copy");
        std::filesystem::remove(destination);
        const Finished finished = exportItem(urlOf(c.name));
        EXPECT_EQ(finished.calls, 1);
        EXPECT_EQ(finished.outcome, MediaLibraryExporter::Outcome::Completed);
        EXPECT_TRUE(textAt(readAll(destination), c.magicOffset, c.magic));
        // Whatever the umask, the copy is the user's alone.
        EXPECT_EQ(std::filesystem::status(destination).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::optional<AudioTags> tags = AudioTags::read(destination);
        ASSERT_TRUE(tags.has_value());
        EXPECT_TRUE(tags->hasAudio);
        // The source was given the title "Kept Out", so any text here would have been carried over
        // from it.
        EXPECT_EQ(tags->title, "");
        EXPECT_EQ(documentsFiles(), std::vector<std::string>{"temp_data"});
    }
}

TEST_F(MediaLibraryExporterTest, CompletionRunsOnceOffTheCallingThreadWhateverTheOutcome) {
    song("good.wav");
    // A WAVE file dressed as mp3: the export starts, then fails on its content.
    std::filesystem::copy_file(music / "good.wav", music / "wave inside.mp3");
    struct Case {
        const char* name;
        bool cancelFirst;
        MediaLibraryExporter::Outcome outcome;
    };
    // The first and last cases use the same song, so only the early cancel can account for the
    // different outcome.
    const Case cases[] = {{"good.wav", false, MediaLibraryExporter::Outcome::Completed},
                          {"wave inside.mp3", false, MediaLibraryExporter::Outcome::Failed},
                          {"good.wav", true, MediaLibraryExporter::Outcome::Cancelled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(destination);
        const Finished finished = exportItem(urlOf(c.name), MediaLibraryExporter::Refusal::None, c.cancelFirst);
        EXPECT_EQ(finished.calls, 1);
        EXPECT_NE(finished.thread, std::this_thread::get_id());
        EXPECT_EQ(finished.outcome, c.outcome);
        const bool written = c.outcome == MediaLibraryExporter::Outcome::Completed;
        EXPECT_EQ(std::filesystem::exists(destination), written);
        // Counting the files also catches a partial copy under its temporary name, which the check
        // on the destination alone would miss.
        EXPECT_EQ(documentsFiles().size(), written ? 1u : 0u) << "a stray file was left behind";
    }
}

TEST_F(MediaLibraryExporterTest, RefusedItemsStartNothingAndNeverCallTheCompletion) {
    // The song exists, so the refusals for its name come from the scheme, the mismatched extension
    // or the parent folder in the URL.
    song("here.mp3");
    using Refusal = MediaLibraryExporter::Refusal;
    struct Case {
        std::string url;
        Refusal refusal;
    };
    const Case cases[] = {
        {"ipod-library://item/item.mp3?id=42", Refusal::UnknownItem},
        {"kestrel-library://item/here.mp3?ext=ogg", Refusal::UnknownItem},
        {"kestrel-library://item/../here.mp3?ext=mp3", Refusal::UnknownItem},
        {"", Refusal::UnknownItem},
        {urlOf("gone.mp3"), Refusal::MissingItem},
        {urlOf("folder.mp3"), Refusal::MissingItem},
    };
    // The name is well formed and something exists under it, but a directory is not a regular file
    // and so counts as missing.
    std::filesystem::create_directory(music / "folder.mp3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(exportItem(c.url, c.refusal).calls, 0);
        EXPECT_TRUE(documentsFiles().empty());
    }
    std::ofstream(destination) << "an old export";
    EXPECT_EQ(exportItem(urlOf("here.mp3"), Refusal::DestinationTaken).calls, 0);
    EXPECT_EQ(readAll(destination).size(), 13u);  // left as it was
}

TEST_F(MediaLibraryExporterTest, OneExporterMakesOneExport) {
    song("one.wav");
    MediaLibraryExporter exporter(music.path());
    std::promise<void> done;
    ASSERT_EQ(exporter.importAsset(urlOf("one.wav"), destination, [&](MediaLibraryExporter&) { done.set_value(); }),
              MediaLibraryExporter::Refusal::None);
    // Refused whether the first export is still running or already complete, so the result does
    // not depend on its speed.
    EXPECT_EQ(exporter.importAsset(urlOf("one.wav"), documents / "other", [](MediaLibraryExporter&) {}),
              MediaLibraryExporter::Refusal::AlreadyStarted);
    done.get_future().wait();
    // The promise is destroyed before the exporter, so the test waits until the completion has
    // returned and no longer uses it.
    exporter.waitUntilFinished();
    EXPECT_EQ(exporter.outcome(), MediaLibraryExporter::Outcome::Completed);
    EXPECT_FALSE(std::filesystem::exists(documents / "other"));
}

}  // namespace
}  // namespace kestrel
