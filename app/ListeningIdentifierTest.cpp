/*
 * Drives ListeningIdentifier against a loopback HTTP server, with WAV files written whole before
 * the first poll. The seconds given to poll() are therefore made up: they decide when a request is
 * due and which part of the file is coded, while the code itself comes from the file. The
 * fixture's atomics set the reply from the test thread while the server's handler reads them. Each
 * test then compares what the server received with the count, seconds or outcome that finish()
 * returns.
 */
#include "app/ListeningIdentifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/AudioFileDecoder.h"
#include "tests/AudioFixtures.h"
#include "tests/Fixtures.h"
#include "tests/LoopbackHttpServer.h"

namespace kestrel {
namespace {

using Outcome = IdentifyAnswer::Outcome;
constexpr const char* kKey = "TESTKEY0123456789";

// A file that stops growing stands for a recording that has heard all it will: the
// schedule and the reuse of answers show without waiting for a microphone.
class ListeningIdentifierTest : public ::testing::Test {
protected:
    test::XdgSandbox sandbox;
    std::atomic<int> status{200};
    std::atomic<bool> song{false};
    std::atomic<bool> hold{false};  // the service keeps the answer back while it is set
    // Declared after the flags its handler reads and before the settings that need its port.
    // Members are destroyed in reverse order, so the flags outlive the server.
    test::LoopbackHttpServer service{[this](httplib::Server& routes) {
        routes.Get("/api/v4/song/identify", [this](const httplib::Request&, httplib::Response& answer) {
            // Bounded at 2000 waits of 10 ms, so a held answer still comes after about 20 s if a
            // test ends early.
            for (int i = 0; hold && i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answer.status = status;
            answer.set_content(song ? R"({"response": {"songs": [{"title": "T", "artist_name": "A"}]}})"
                                    : R"({"response": {"songs": []}})",
                               "application/json");
        });
    }};
    Settings settings{service.hostPort(), kKey, "--host", "--api-key", {}};

    // Each call writes the same path, so a second call within a test replaces the earlier file.
    std::string recording(double seconds) const {
        const auto file = sandbox.root() / "recording.wav";
        test::writeFloatWav(file, 44100, 1, test::musicLike(size_t(44100 * seconds), 44100));
        return file.string();
    }

    // Polls as a front would, every 50 ms of recording up to `seconds` (in less time:
    // a loopback answer takes far less than the pause).
    static void pollUpTo(ListeningIdentifier& identifier, double seconds) {
        // Time starts at 0 again on each call, but the identifier keeps its next due time: after a
        // run to 3.9, a run to 12 does nothing until it passes 4.0.
        for (double t = 0; t <= seconds && !identifier.final(); t += 0.05) {
            identifier.poll(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

TEST_F(ListeningIdentifierTest, NothingIsAskedBeforeTheFirstDueTimeAndASameCodeIsNeverAskedTwice) {
    const std::string file = recording(5);
    ListeningIdentifier identifier(file, settings, {4.0, 2.0});
    pollUpTo(identifier, 3.9);
    EXPECT_TRUE(service.requests().empty());
    // One request goes out at about 4 s. The later due times, about 2 s apart, find the same code
    // and send nothing, and finish() returns the stored answer for the same reason.
    pollUpTo(identifier, 12);  // the file no longer grows: its code no longer changes
    const ListeningAnswer answer = identifier.finish();
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(answer.answer.outcome, Outcome::NoMatch);
    EXPECT_EQ(answer.requests, 1);
    EXPECT_NEAR(answer.secondsHeard, 5.0, 0.01);
    const std::string target = service.requests().front().target;  // requests() returns a copy
    EXPECT_EQ(target.substr(target.find("&code=") + 6), codegenForFile(file));
}

TEST_F(ListeningIdentifierTest, PastThirtySecondsTheLatestThirtyAreAsked) {
    const std::string file = recording(40);
    ListeningIdentifier identifier(file, settings, {4.0, 2.0});
    identifier.poll(30.0);
    // 30.0 is below the 31 s limit and codes the opening; 32.0 is exactly the next due time and
    // codes the end. If the first request is still running, this poll only records the 32 s, and
    // finish() sends the second.
    identifier.poll(32.0);  // sends, or finds the first still in flight and leaves it to finish()
    const ListeningAnswer answer = identifier.finish();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto code = [](const std::string& target) { return target.substr(target.find("&code=") + 6); };
    EXPECT_EQ(code(requests[0].target), codegenForFile(file));
    EXPECT_EQ(code(requests[1].target), codegenForFileEnd(file).code);
    // The seconds are where the coded part ends in the recording, about 10 + 30, not the 30 s it
    // lasts.
    EXPECT_NEAR(answer.secondsHeard, 40.0, 0.01);
}

TEST_F(ListeningIdentifierTest, ASongOrARefusedKeyEndsTheListeningAndOtherAnswersDoNot) {
    struct Case {
        int status;
        bool song;
        bool ends;
        Outcome outcome;
    };
    // The two cases that do not end the listening still make one request: finish() finds the code
    // unchanged and returns the stored answer. The server's own list grows over all four cases, so
    // the answer's count is checked instead.
    for (const Case& c : {Case{200, true, true, Outcome::Song}, Case{401, false, true, Outcome::Error},
                          Case{200, false, false, Outcome::NoMatch}, Case{500, false, false, Outcome::Error}}) {
        status = c.status;
        song = c.song;
        ListeningIdentifier identifier(recording(5), settings, {4.0, 2.0});
        identifier.poll(4.0);
        const ListeningAnswer answer = identifier.finish();
        EXPECT_EQ(identifier.final().has_value(), c.ends) << c.status;
        EXPECT_EQ(answer.answer.outcome, c.outcome) << c.status;
        EXPECT_EQ(answer.requests, 1) << c.status << ": nothing asked again of a recording that did not change";
    }
}

TEST_F(ListeningIdentifierTest, GoingAwayAbandonsTheRequestInFlight) {
    hold = true;
    auto identifier = std::make_unique<ListeningIdentifier>(recording(5), settings, ListeningSchedule{4.0, 2.0});
    identifier->poll(4.0);
    // Waits up to 5 s for the request to arrive. Without this the identifier could be destroyed
    // before anything was in flight.
    for (int i = 0; service.requests().empty() && i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service.requests().size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    // The destructor cancels first and then waits for the thread, so the time measured is how long
    // the cancelled request takes to return.
    identifier.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not the service's 20 s";
    hold = false;
}

TEST_F(ListeningIdentifierTest, OnceTheRecordingStopsOnlyTheFinalRequestReadsIt) {
    ListeningIdentifier identifier(recording(8), settings, {4.0, 2.0});
    identifier.stopReading();
    // Due polls still start their thread, but it sees the stop before it reads the file and
    // returns without an answer, so nothing is counted.
    pollUpTo(identifier, 8);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(identifier.finish().requests, 1);
    EXPECT_EQ(service.requests().size(), 1u);
}

// With no request answered there is no earlier code to compare with, so finish() sends even an
// empty one.
TEST_F(ListeningIdentifierTest, TooShortARecordingIsAskedOnlyOnceItEnds) {
    ListeningIdentifier identifier(recording(0.5), settings, {0.0, 1.0});
    pollUpTo(identifier, 3);
    EXPECT_TRUE(service.requests().empty()) << "no code to ask with while it records";
    const ListeningAnswer answer = identifier.finish();
    ASSERT_EQ(service.requests().size(), 1u) << "the whole recording, as without listening";
    EXPECT_EQ(answer.requests, 1);
    const std::string target = service.requests().front().target;  // requests() returns a copy
    EXPECT_EQ(target.substr(target.find("&code=") + 6), "");
}

}  // namespace
}  // namespace kestrel
