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

ListeningIdentifier::Sent ListeningIdentifier::codeSoFar(bool latest) const {
    // Past 30 s the opening no longer changes; the latest 30 s name more songs (measured:
    // at 0 dB, 86 % by 60 s against 55 % by 30 s).
    const FileCodegen made = latest ? codegenForFileEnd(recording) : codegenForFileWithDetails(recording);
    return {made.code, made.startOffset + made.samples / kSampleRate};
}

void ListeningIdentifier::collect(bool wait) {
    if (!inFlight.valid()) return;
    if (!wait && inFlight.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    Asked asked = inFlight.get();
    if (!asked.answer) return;
    ++requests;
    lastSent = std::move(asked.sent);
    if (ends(*asked.answer) && !decided) decided = ListeningAnswer{*asked.answer, lastSent->seconds, requests};
    lastAnswer = std::move(asked.answer);
}

void ListeningIdentifier::poll(double secondsRecorded) {
    recorded = secondsRecorded;
    collect(false);
    if (decided || inFlight.valid() || secondsRecorded < nextDue) return;
    nextDue = secondsRecorded + schedule.everySeconds;
    const bool latest = secondsRecorded > kLatestFromSeconds;
    inFlight = std::async(std::launch::async, [this, latest, last = lastSent ? lastSent->code : std::string()] {
        Asked asked;
        {
            std::lock_guard lock(reading);
            if (readingStopped) return asked;
            asked.sent = codeSoFar(latest);
        }
        // Too little audio for a code yet, or the same code as last time: nothing new to ask.
        if (asked.sent.code.empty() || asked.sent.code == last) return asked;
        Log::line("asking with %.1f s heard", asked.sent.seconds);
        asked.answer = identifySong(asked.sent.code, settings, cancellation);
        return asked;
    });
}

void ListeningIdentifier::stopReading() {
    std::lock_guard lock(reading);
    readingStopped = true;
}

ListeningAnswer ListeningIdentifier::finish() {
    collect(true);
    if (decided) return *decided;
    const Sent sent = codeSoFar(recorded > kLatestFromSeconds);
    if (lastSent && lastAnswer && sent.code == lastSent->code) return {*lastAnswer, lastSent->seconds, requests};
    ++requests;
    Log::line("asking with %.1f s heard", sent.seconds);
    return {identifySong(sent.code, settings, cancellation), sent.seconds, requests};
}

}  // namespace kestrel
