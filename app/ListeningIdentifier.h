#pragma once
// Asks the service about a recording while it is still being recorded: now and then
// the code string of the recording so far (exactly what codegenForFile makes of the
// file at that moment; past 30 s, of its latest 30 s) goes out in today's identify
// request. Reading the file, coding it and asking run on a thread of their own, one
// request at a time, so that neither the owner nor the capture waits. The owner records,
// calls poll() from its own thread as often as it likes, stops once final() has an
// answer (calling stopReading() just before the recording stops) and calls finish()
// after.
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/IdentifyQuery.h"
#include "app/Settings.h"
#include "platform/HttpCancellation.h"

namespace kestrel {

struct ListeningSchedule {
    // The first request once this much is recorded: the service's decision holds from 5 s
    // on (asked at 4 s, the development set's test part got a wrong and a false name).
    double firstSeconds = 5.0;
    double everySeconds = 2.0;  // then one each time this much more is recorded
};

struct ListeningAnswer {
    IdentifyAnswer answer;
    double secondsHeard = 0;  // the audio the answering request was made of
    int requests = 0;         // every request made, the answering one included
};

class ListeningIdentifier {
public:
    // `cancellation`, when given, lets its owner abandon the requests from any thread.
    ListeningIdentifier(std::string recordingPath, Settings settings, ListeningSchedule schedule = {},
                        std::shared_ptr<HttpCancellation> cancellation = nullptr);
    ~ListeningIdentifier();  // abandons a request in flight
    ListeningIdentifier(const ListeningIdentifier&) = delete;
    ListeningIdentifier& operator=(const ListeningIdentifier&) = delete;

    // While the recording runs, `secondsRecorded` since it started: collects a finished
    // request, and when none is in flight and the next is due, starts one. Never waits.
    void poll(double secondsRecorded);

    // The answer that ends the listening (a song, or a refused key, which no later
    // request would change), once one came.
    const std::optional<ListeningAnswer>& final() const { return decided; }

    // Just before the recording stops (and its file is finished): waits for a reading
    // of the file under way; none starts after.
    void stopReading();

    // Once the recording has stopped: the final answer if one came (waiting for the
    // request in flight first), else one request with the whole recording.
    ListeningAnswer finish();

private:
    struct Sent {
        std::string code;
        double seconds = 0;
    };
    struct Asked {
        Sent sent;
        std::optional<IdentifyAnswer> answer;  // none: nothing new to ask
    };
    Sent codeSoFar(bool latest) const;
    void collect(bool wait);

    std::string recording;
    Settings settings;
    ListeningSchedule schedule;
    double nextDue;
    double recorded = 0;  // as the last poll said
    int requests = 0;
    std::shared_ptr<HttpCancellation> cancellation;
    std::mutex reading;           // held while the file is read
    bool readingStopped = false;  // under `reading`
    std::future<Asked> inFlight;
    std::optional<Sent> lastSent;              // the last request answered
    std::optional<IdentifyAnswer> lastAnswer;  // and its answer
    std::optional<ListeningAnswer> decided;
};

}  // namespace kestrel
