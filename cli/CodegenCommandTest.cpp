/*
 * Runs the built program through a shell, with its output sent to files in a temporary folder, and
 * compares the JSON lines with what the library gives for the same audio inside the test process.
 * Other tests cover refused options, inputs that could block or never end, and the temporary copy
 * of standard input when the process is killed. The progress bar is tested both through a terminal
 * made by script and directly on plain files.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/AudioFileDecoder.h"
#include "cli/ProgressBar.h"
#include "codegen/CodeGenerator.h"
#include "platform/Log.h"
#include "tests/AudioFixtures.h"
#include "tests/Fixtures.h"

namespace kestrel {
namespace {

using test::quoted;
using test::TempDir;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// caller's own expectations.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A line that is not JSON makes parse throw, which fails the test. Stray text on standard output
// is therefore caught as well.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

class CodegenCommandTest : public ::testing::Test {
protected:
    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };

    TempDir dir;

    // Each run overwrites the two output files, so their text is read into the outcome before
    // returning. The default input is empty, which keeps a command that reads standard input from
    // waiting for a keyboard.
    Outcome run(const std::string& arguments, const std::string& input = "/dev/null") {
        const fs::path out = dir / "stdout", err = dir / "stderr";
        const int status = test::runCommand(std::string(KESTREL_EXE) + " codegen " + arguments + " <" + quoted(input) +
                                            " >" + quoted(out.string()) + " 2>" + quoted(err.string()));
        return {status, readFile(out), readFile(err)};
    }

    // Writes generated sound as a mono WAV at 22050 samples per second, twice the rate the codes
    // are made at. Without options that file is just renamed; with them FFmpeg converts it, and a
    // name without an extension needs -f to tell it the format.
    fs::path song(const std::string& name, double seconds, const std::string& options = "") {
        const fs::path path = dir / name;
        const fs::path source = dir / (name + ".source.wav");
        test::writeFloatWav(source, 22050, 1, test::musicLike(static_cast<size_t>(seconds * 22050), 22050));
        if (options.empty()) fs::rename(source, path);
        else test::ffmpegConvert(source, path, options);
        return path;
    }

    // This quiets the library calls made inside the test process only; the program under test is a
    // separate process. The setting outlives one test, so TearDown turns it back on.
    void SetUp() override { Log::setStderrEnabled(false); }
    void TearDown() override { Log::setStderrEnabled(true); }
};

TEST_F(CodegenCommandTest, OneLinePerFileInTheOrderGivenWithFailuresMarked) {
    const fs::path wav = song("a.wav", 3);
    // An MP3 with no extension, no ID3 tag and no Xing header leaves only the audio frames
    // themselves to recognise it by.
    const fs::path bare = song("temp_data", 4, "-f mp3 -c:a libmp3lame -id3v2_version 0 -write_xing 0");
    // The missing file stands between two good ones, to show that a failure keeps its place and
    // does not stop the file after it.
    const fs::path missing = dir / "missing.ogg";
    const Outcome outcome = run(quoted(wav) + " " + quoted(missing) + " " + quoted(bare));
    EXPECT_EQ(outcome.status, 1) << "one file failed";
    const auto lines = jsonLines(outcome.out);
    ASSERT_EQ(lines.size(), 3u) << outcome.out;

    for (size_t i : {size_t{0}, size_t{2}}) {
        const fs::path& file = i == 0 ? wav : bare;
        const FileCodegen expected = codegenForFileWithDetails(file.string());
        ASSERT_FALSE(expected.code.empty());
        EXPECT_EQ(lines[i]["file"], file.string());
        EXPECT_EQ(lines[i]["code"], expected.code);
        EXPECT_EQ(lines[i]["codes"], expected.numCodes);
        EXPECT_EQ(lines[i]["samples"], expected.samples);
        EXPECT_EQ(lines[i]["version"], "4.11");
        EXPECT_FALSE(lines[i].contains("error"));
    }
    EXPECT_EQ(lines[1]["file"], missing.string());
    EXPECT_EQ(lines[1]["error"], "no such file");
    EXPECT_FALSE(lines[1].contains("code"));
    EXPECT_EQ(outcome.err.find("\r"), std::string::npos) << "no progress bar off a terminal";
}

TEST_F(CodegenCommandTest, ParallelRunsGiveTheSameOutput) {
    std::string files;
    // The lengths run from 2 to 4.5 seconds, so that jobs take different times and lines printed
    // in order of completion would be likely to differ from the serial run.
    for (int i = 0; i < 6; ++i) files.append(" ").append(quoted(song(std::string("s").append(std::to_string(i)), 2 + i * 0.5)));
    const Outcome serial = run("-j 1" + files);
    const Outcome parallel = run("-j 4" + files);
    const Outcome allCores = run(files);
    EXPECT_EQ(serial.status, 0);
    EXPECT_EQ(jsonLines(serial.out).size(), 6u);
    EXPECT_EQ(parallel.out, serial.out);
    EXPECT_EQ(allCores.out, serial.out);
    EXPECT_EQ(parallel.status, 0);
}

TEST_F(CodegenCommandTest, FullCodesTheWholeFileWithTheSameDecoder) {
    // (An Ogg Vorbis file is the exception: its opening seconds take the light decoder,
    // a whole song FFmpeg's, which needs a third of the processor time.)
    const fs::path longer = song("long.wav", 35);
    const fs::path shorter = song("short", 5, "-f flac");
    const Outcome full = run("--full " + quoted(longer) + " " + quoted(shorter));
    const Outcome first = run(quoted(longer) + " " + quoted(shorter));
    ASSERT_EQ(full.status, 0) << full.out;
    const auto fullLines = jsonLines(full.out), firstLines = jsonLines(first.out);
    ASSERT_EQ(fullLines.size(), 2u);
    ASSERT_EQ(firstLines.size(), 2u);

    std::vector<float> pcm;
    // The expected code is made from the whole decoded buffer in one call, while the command
    // pushes pieces through the streaming generator. Equal strings show that the two generators
    // agree.
    ASSERT_TRUE(decodeFileToMono(longer.string(), pcm, CodeGenerator::kMaxSamples));
    EXPECT_EQ(fullLines[0]["samples"], pcm.size());
    EXPECT_EQ(fullLines[0]["code"], CodeGenerator(pcm.data(), static_cast<unsigned>(pcm.size()), 0).getCodeString());
    // 30 seconds at 11025 samples per second.
    EXPECT_EQ(firstLines[0]["samples"], 330750);
    EXPECT_NE(fullLines[0]["code"], firstLines[0]["code"]);
    EXPECT_EQ(fullLines[1], firstLines[1]) << "a file of 30 s or less gives the same either way";
}

TEST_F(CodegenCommandTest, FullCodesAnOggSongToo) {
    const fs::path ogg = song("short.ogg", 5, "-f ogg -c:a libvorbis");
    const Outcome full = run("--full " + quoted(ogg));
    const Outcome first = run(quoted(ogg));
    ASSERT_EQ(full.status, 0) << full.out;
    ASSERT_EQ(first.status, 0) << first.out;
    const auto fullLines = jsonLines(full.out), firstLines = jsonLines(first.out);
    ASSERT_EQ(fullLines.size(), 1u);
    ASSERT_EQ(firstLines.size(), 1u);
    // Two decoders may give slightly different samples, so only the length is compared and both
    // code strings merely have to hold codes.
    EXPECT_EQ(fullLines[0]["samples"], firstLines[0]["samples"]);
    EXPECT_GT(fullLines[0]["codes"].get<int>(), 0);
    EXPECT_GT(firstLines[0]["codes"].get<int>(), 0);
}

TEST_F(CodegenCommandTest, ReadsAnAudioFileFromStandardInput) {
    const fs::path file = song("piped", 3, "-f flac");
    const Outcome outcome = run("-", file.string());
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    const auto lines = jsonLines(outcome.out);
    ASSERT_EQ(lines.size(), 1u);
    // The line names the argument as it was given, not the path of the copy that was decoded.
    EXPECT_EQ(lines[0]["file"], "-");
    EXPECT_EQ(lines[0]["code"], codegenForFile(file.string()));
}

TEST_F(CodegenCommandTest, RefusesOptionsThatDoNotFit) {
    const fs::path file = song("a.wav", 2);
    // The first three are refused by the command itself with status 2, but -j -2 is refused by the
    // option parser with a status of its own. Hence the test asks only for something other than 0
    // and 1.
    for (const std::string& arguments : {"--start-offset 5 " + quoted(file), "--raw --full " + quoted(file),
                                         std::string("- -"), std::string("-j -2 ") + quoted(file)}) {
        SCOPED_TRACE(arguments);
        const Outcome outcome = run(arguments);
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.status, 1) << "a usage error, not a failed file";
    }
}

TEST_F(CodegenCommandTest, OffsetsWhoseTimesTheCodeFormatCannotHoldAreRefused) {
    const fs::path pcm = dir / "pcm.f32";
    {
        // The inner block closes the file, so that all samples are on disk before the command
        // reads them.
        std::ofstream out(pcm, std::ios::binary);
        const std::vector<float> samples = test::musicLike(30 * 11025, 11025);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    }
    struct Case {
        int offset;
        bool accepted;
    };
    // The audio lasts 30 s and the limit is about 24117 s. An offset of 24000 needs 24031 with the
    // margin and fits. 24100 passes the first check at 24101 and fails at 24131 once the length is
    // known, while -1 and 46000 fail before any input is read.
    for (const Case c : {Case{0, true}, Case{24000, true}, Case{-1, false}, Case{24100, false}, Case{46000, false}}) {
        const Outcome outcome = run("--raw --start-offset " + std::to_string(c.offset) + " " + quoted(pcm));
        const auto lines = jsonLines(outcome.out);
        ASSERT_EQ(lines.size(), 1u) << outcome.out;
        if (c.accepted) {
            EXPECT_EQ(outcome.status, 0) << c.offset << outcome.out;
            EXPECT_TRUE(lines[0].contains("code")) << c.offset;
        } else {
            EXPECT_EQ(outcome.status, 2) << c.offset << outcome.out;
            EXPECT_NE(lines[0].value("error", "").find("--start-offset"), std::string::npos) << outcome.out;
        }
    }
}

TEST_F(CodegenCommandTest, FifosDevicesAndEndlessInputEnd) {
    const fs::path fifo = dir / "fifo";
    // Nothing ever opens this FIFO for writing, so a command that opened it for reading would wait
    // forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // `timeout` turns a hang into status 124 rather than a stuck test.
    struct Case {
        std::string arguments;
        std::string input;
        std::string error;
    };
    // The last three feed endless zeros, and each ends in its own way: raw input stops just past
    // the sample limit, the default copies only an opening part that then fails to decode, and
    // --full gives up at its size limit.
    const Case cases[] = {
        {quoted(fifo), "/dev/null", "not a regular file"},
        {"--full /dev/zero", "/dev/null", "not a regular file"},
        {"--raw " + quoted(fifo), "/dev/null", "not a regular file"},
        {"--raw -", "/dev/zero", "too big"},
        {"-", "/dev/zero", "not an audio file"},
        {"--full -", "/dev/zero", "more than 1280 MiB"},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "stdout";
        const int status = test::runCommand("timeout 120 " + std::string(KESTREL_EXE) + " codegen " + c.arguments +
                                            " <" + c.input + " >" + quoted(out.string()) + " 2>/dev/null");
        EXPECT_NE(status, 124) << c.arguments << " hangs";
        EXPECT_NE(status, 0) << c.arguments;
        EXPECT_NE(readFile(out).find(c.error), std::string::npos) << c.arguments << ": " << readFile(out);
    }
}

TEST_F(CodegenCommandTest, TheCopyOfStandardInputNeverShowsInTheTemporaryFolder) {
    const fs::path temp = dir / "tmp";
    fs::create_directories(temp);
    const fs::path fifo = dir / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TMPDIR", temp.c_str(), 1);
        // Opening a FIFO waits for the other end, so the child stops here until the parent opens
        // its writer below, and the parent likewise waits for the child.
        std::freopen(fifo.c_str(), "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execl(KESTREL_EXE, KESTREL_EXE, "codegen", "-", nullptr);
        // Reached only if execl fails. _exit leaves at once, without running the destructors and
        // exit handlers that the child inherited from the test process.
        _exit(127);
    }
    {
        std::ofstream writer(fifo, std::ios::binary);
        // A Linux pipe normally holds 65536 bytes, so writing 100000 can finish only after the
        // command has begun to read.
        writer << std::string(100000, 'x') << std::flush;
        // The copy is being written now, and the command waits for more.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(fs::is_empty(temp));
        // The writer is still open, so the command has not seen the end of its input. SIGKILL
        // cannot be caught, so no cleanup code of the command can run.
        kill(child, SIGKILL);
    }
    int status = 0;
    // Waiting first makes sure that the process is gone and its files are closed before the folder
    // is looked at again.
    waitpid(child, &status, 0);
    EXPECT_TRUE(fs::is_empty(temp)) << "a killed run left its copy behind";
}

TEST_F(CodegenCommandTest, ShowsProgressOnATerminalOnly) {
    const fs::path a = song("a.wav", 2), b = song("b.wav", 2);
    const fs::path transcript = dir / "typescript";
    // script(1) gives the command a terminal; its output keeps what was drawn on it.
    const std::string command = std::string(KESTREL_EXE) + " codegen -j 1 " + quoted(a) + " " + quoted(b);
    // The -e option makes script return the status of the command it ran, so a failure of the
    // command fails this line too. With one job the bar passes through 1/2 before 2/2.
    ASSERT_EQ(test::runCommand("script -qec " + quoted(command) + " " + quoted(transcript) + " >/dev/null"), 0);
    const std::string drawn = readFile(transcript);
    EXPECT_NE(drawn.find("] 1/2 codegen"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("[####################] 2/2 codegen"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("\"file\":"), std::string::npos);
}

TEST(ProgressBar, KeepsOutputLinesClearOfTheBar) {
    TempDir dir;
    FILE* terminal = std::fopen((dir / "terminal").c_str(), "w+");
    ASSERT_NE(terminal, nullptr);
    {
        // The last argument forces the bar on although the stream is a file. One of four steps
        // fills 5 of the 20 cells, and the label is cut to its first eight characters.
        cli::ProgressBar bar(4, "ingesting-long-label", terminal, true);
        EXPECT_TRUE(bar.shown());
        bar.advance();
        bar.printAbove(terminal, "line one");
        bar.advance(10);  // never past the total
        bar.finish();
        bar.advance();  // nothing drawn after finish
    }
    std::fclose(terminal);
    const std::string drawn = readFile(dir / "terminal");
    // Returns to the first column and erases to the end of the line.
    const std::string clear = "\r\033[K";
    // The expected order is the bar, an erase, the line with its newline, another erase and the
    // bar again, so that no remains of the bar are mixed into the line.
    EXPECT_NE(drawn.find("[#####...............] 1/4 ingestin\r" + clear + "line one\n" + clear +
                         "[#####...............] 1/4 ingestin\r"),
              std::string::npos)
        << drawn;
    EXPECT_NE(drawn.find("[####################] 4/4 ingestin\r" + clear), std::string::npos);
    // The output must end with the erase made by finish; anything drawn by the later advance would
    // follow it.
    EXPECT_EQ(drawn.substr(drawn.size() - clear.size()), clear);

    FILE* plainFile = std::fopen((dir / "plain").c_str(), "w+");
    {
        // Without the forcing argument the bar sees that the stream is no terminal and stays
        // hidden, yet printAbove still has to write its line. The block ends the bar's life before
        // its stream is closed.
        cli::ProgressBar bar(2, "codegen", plainFile);
        EXPECT_FALSE(bar.shown());
        bar.advance();
        bar.printAbove(plainFile, "only this");
    }
    std::fclose(plainFile);
    EXPECT_EQ(readFile(dir / "plain"), "only this\n");
}

}  // namespace
}  // namespace kestrel
