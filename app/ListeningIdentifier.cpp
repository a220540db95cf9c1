#include "app/ListeningIdentifier.h"

#include <chrono>
#include <utility>

#include "app/AudioFileDecoder.h"
#include "platform/Log.h"

namespace kestrel {
namespace {

constexpr double kSampleRate = 11025.0;
constexpr double kLatestFromSeconds = 31.0;  // the opening's 30 s and a little more recorded

// Answers no later request would change: a song, and a key the service refuses.
bool ends(const IdentifyAnswer& answer) {
    return answer.outcome == IdentifyAnswer::Outcome::Song || answer.failure == IdentifyFailure::KeyRefused;
}

}  // namespace

ListeningIdentifier::ListeningIdentifier(std::string recordingPath, Settings serviceSettings, ListeningSchedule timing,
                                         std::shared_ptr<HttpCancellation> abandon)
    : recording(std::move(recordingPath)),
      settings(std::move(serviceSettings)),
      schedule(timing),
      nextDue(timing.firstSeconds),
      cancellation(abandon ? std::move(abandon) : std::make_shared<HttpCancellation>()) {}

ListeningIdentifier::~ListeningIdentifier() {
    cancellation->cancel();
    if (inFlight.valid()) inFlight.wait();
}

ListeningIdentifier::Sent ListeningIdentifier::codeSoFar() const {
    // Past 30 s the opening no longer changes; the latest 30 s name more songs (measured:
    // at 0 dB, 95 % by 60 s against 85 % by 30 s).
    const FileCodegen made =
        recorded > kLatestFromSeconds ? codegenForFileEnd(recording) : codegenForFileWithDetails(recording);
    return {made.code, made.startOffset + made.samples / kSampleRate};
}

void ListeningIdentifier::send(Sent sent) {
    ++requests;
    Log::line("asking with %.1f s heard", sent.seconds);
    inFlightSent = std::move(sent);
    inFlight = std::async(std::launch::async,
                          [code = inFlightSent.code, settings = settings, cancellation = cancellation] {
                              return identifySong(code, settings, cancellation);
                          });
}

void ListeningIdentifier::collect(bool wait) {
    if (!inFlight.valid()) return;
    if (!wait && inFlight.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    IdentifyAnswer answer = inFlight.get();
    lastSent = std::move(inFlightSent);
    if (ends(answer) && !decided) decided = ListeningAnswer{answer, lastSent->seconds, requests};
    lastAnswer = std::move(answer);
}

void ListeningIdentifier::poll(double secondsRecorded) {
    recorded = secondsRecorded;
    collect(false);
    if (decided || inFlight.valid() || secondsRecorded < nextDue) return;
    nextDue = secondsRecorded + schedule.everySeconds;
    Sent sent = codeSoFar();
    // Too little audio for a code yet, or the same code as last time (past 30 s it no
    // longer changes): nothing new to ask.
    if (sent.code.empty() || (lastSent && sent.code == lastSent->code)) return;
    send(std::move(sent));
}

ListeningAnswer ListeningIdentifier::finish() {
    collect(true);
    if (decided) return *decided;
    Sent sent = codeSoFar();
    if (lastSent && lastAnswer && sent.code == lastSent->code) return {*lastAnswer, lastSent->seconds, requests};
    ++requests;
    Log::line("asking with %.1f s heard", sent.seconds);
    return {identifySong(sent.code, settings, cancellation), sent.seconds, requests};
}

}  // namespace kestrel
