// Our modules through the binary: kestrel starts without FFmpeg or libcurl, finds the
// modules when a file or a request needs them, and says so plainly when one is missing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/AudioFixtures.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::TempDir;

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Holds copies of the outputs, so a result stays valid after a later run overwrites the files.
struct Ran {
    int status;
    std::string out;
    std::string err;
};

// The command must finish before the files are read, so its status is taken first.
Ran run(const TempDir& dir, const std::string& command) {
    const fs::path out = dir / "stdout", err = dir / "stderr";
    const int status = test::runCommand(command + " </dev/null >" + quoted(out.string()) + " 2>" + quoted(err.string()));
    return {status, readFile(out), readFile(err)};
}

TEST(ModuleLoader, TheBinaryNeedsNeitherFfmpegNorLibcurlToStart) {
    TempDir dir;
    const Ran linked = run(dir, "ldd " + quoted(KESTREL_EXE));
    ASSERT_EQ(linked.status, 0) << linked.err;
    // Shows that ldd really listed libraries; otherwise an empty listing would pass the checks
    // below.
    EXPECT_NE(linked.out.find("libc.so"), std::string::npos);
    for (const char* library : {"libavcodec", "libavformat", "libavutil", "libswresample", "libcurl"}) {
        EXPECT_EQ(linked.out.find(library), std::string::npos) << library;
    }
}

TEST(ModuleLoader, WithoutTheFfmpegModuleOggAndWavStillWorkAndOtherFilesSayWhy) {
    TempDir dir;
    const fs::path wav = dir / "song.wav";
    test::writeFloatWav(wav, 44100, 1, test::musicLike(5 * 44100, 44100));
    const fs::path ogg = dir / "song.ogg";
    test::ffmpegConvert(wav, ogg, "-f ogg -c:a libvorbis");
    const fs::path m4a = dir / "song.m4a";
    test::ffmpegConvert(wav, m4a, "-f ipod -c:a aac");
    fs::create_directory(dir / "empty");
    // An existing but empty directory stands in for the modules, and env sets it for that one
    // command only.
    const std::string without = "env KESTREL_MODULE_DIR=" + quoted((dir / "empty").string()) + " ";
    const std::string codegen = std::string(KESTREL_EXE) + " codegen ";

    for (const fs::path& song : {ogg, wav}) {
        SCOPED_TRACE(song.filename().string());
        const Ran alone = run(dir, without + codegen + quoted(song.string()));
        const Ran usual = run(dir, codegen + quoted(song.string()));
        EXPECT_EQ(alone.status, 0) << alone.err;
        // Wants a code that begins with "e", so an empty code fails.
        EXPECT_NE(alone.out.find("\"code\":\"e"), std::string::npos) << alone.out;
        // Only Ogg must give identical output with and without the module; for WAV, success and a
        // code are enough.
        if (song == ogg) {
            EXPECT_EQ(alone.out, usual.out) << "Ogg never needs the module";
        }
    }

    const Ran refused = run(dir, without + codegen + quoted(m4a.string()));
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("the FFmpeg module libkestrel-ffmpeg.so is missing"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("KESTREL_MODULE_DIR"), std::string::npos);

    // The same M4A works with the modules in place, so the refusal above came from the missing
    // module and not from the file.
    const Ran found = run(dir, codegen + quoted(m4a.string()));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("\"code\":\"e"), std::string::npos) << found.out;
}

TEST(ModuleLoader, WithoutTheHttpModuleAnIdentifyIsSomeErrorWithTheReasonLogged) {
    test::XdgSandbox sandbox;
    TempDir dir;
    // WAV is read without the FFmpeg module, which the empty directory lacks too, so the run gets
    // as far as needing the HTTP module.
    const fs::path wav = dir / "song.wav";
    test::writeFloatWav(wav, 44100, 1, test::musicLike(3 * 44100, 44100));
    fs::create_directory(dir / "empty");
    // Port 9 on loopback: nothing listens, and nothing would be sent there anyway.
    const Ran ran = run(dir, "env KESTREL_MODULE_DIR=" + quoted((dir / "empty").string()) + " " +
                                 std::string(KESTREL_EXE) + " identify --api-key ABCDEFGHIJKLMNOPQ --host 127.0.0.1:9 " +
                                 quoted(wav.string()));
    EXPECT_EQ(ran.status, 2) << ran.err;
    // Standard output carries the plain status alone; the reason belongs on standard error, where
    // scripts reading the answer do not meet it.
    EXPECT_EQ(ran.out, "some error\n");
    EXPECT_NE(ran.err.find("the HTTP module libkestrel-http.so is missing"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace kestrel
