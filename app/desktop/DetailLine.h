#pragma once
// The second, smaller line under the status line: what happened, in plain words, and
// what to do about it. The status line keeps its three texts; this line explains them.
#include <QString>

#include "app/IdentifyQuery.h"
#include "app/Settings.h"

namespace kestrel {

// What went wrong with the audio before the query, which the query cannot know.
enum class AudioProblem { None, NoMicrophone, MicrophoneFailed, ExportFailed, UnreadableAudio, TooShort };

enum class AudioOrigin { Recording, LibrarySong };

struct DetailLine {
    QString text;                // empty: nothing to say
    bool offerSettings = false;  // the host or the key is the problem

    // For an answer, the audio it came from and the settings it was asked with.
    static DetailLine explain(AudioOrigin source, AudioProblem audio, const IdentifyAnswer& answer,
                              const Settings& settings);
    // While recording: only a microphone that records nothing has something to say.
    static DetailLine whileRecording(AudioProblem audio);
};

}  // namespace kestrel
