/*
 * Chooses the one line of advice shown beneath a result and says whether a way to Settings belongs
 * with it. The choice is made by elimination: a found song needs no line, a microphone that
 * recorded nothing comes before whatever the query reported, then come errors of the query, then
 * faults of the audio, and last a plain "not known". A query that failed over its settings is
 * passed on to a check of the settings themselves. Nothing is stored between calls, so the same
 * arguments give the same line.
 */
#include "app/desktop/DetailLine.h"

#include <QCoreApplication>

namespace kestrel {
namespace {

// These functions belong to no QObject, so the translation context is named by hand; translations
// are looked up under "DetailLine".
QString tr(const char* text) { return QCoreApplication::translate("DetailLine", text); }

QString outside(const std::string& text) {
    // Outside text on one short line.
    QString shown = QString::fromStdString(text).simplified();
    // 160 characters stay whole; 161 become the first 157 plus three dots, 160 again.
    return shown.size() > 160 ? shown.left(157) + QStringLiteral("...") : shown;
}

// Asks the settings again for their first problem, since the answer only says that they were bad.
// Each line from here offers Settings.
DetailLine settingsProblem(const Settings& settings) {
    switch (settings.problem()) {
        case Settings::Problem::ConfigFile:
            return {tr("The settings file has a mistake (%1): correct it in Settings").arg(outside(settings.configProblem)),
                    true};
        case Settings::Problem::MalformedHost:
            return {tr("The service address \u201c%1\u201d is not host:port: correct it in Settings")
                        .arg(outside(settings.serviceHost)),
                    true};
        case Settings::Problem::NoApiKey:
            // With the key expected in the local service's own file, starting that service is a
            // second remedy, so the text names both.
            if (settings.keySource == Settings::localServiceKeyFile().string())
                return {tr("No API key yet: start the local service once (kestrel serve), or enter a key in Settings"),
                        true};
            return {tr("No API key is set: enter the service's key in Settings"), true};
        case Settings::Problem::MalformedApiKey:
            return {tr("The API key is not 17 capital letters and digits: check Settings"), true};
        case Settings::Problem::None: break;
    }
    // Reached when the settings report no problem although the query refused them; a general text
    // is better than an empty line.
    return {tr("The service address or API key is not set right: check Settings"), true};
}

// offerSettings is true only where the text sends the user to Settings; a slow or busy service
// asks for patience instead.
DetailLine queryProblem(const IdentifyAnswer& answer, const Settings& settings) {
    const QString host = outside(settings.serviceHost);
    switch (answer.failure) {
        case IdentifyFailure::None:
        // An empty line: nothing failed, or nobody is waiting for the answer any more.
        case IdentifyFailure::Abandoned: return {};
        case IdentifyFailure::BadSettings: return settingsProblem(settings);
        case IdentifyFailure::Unreachable:
            return {tr("The identification service at %1 does not answer: start it, or check its address in Settings")
                        .arg(host),
                    true};
        case IdentifyFailure::TimedOut:
            return {tr("The identification service at %1 took too long to answer: try again later").arg(host), false};
        case IdentifyFailure::KeyRefused: return {tr("The service refused the API key: check Settings"), true};
        case IdentifyFailure::ServiceBusy:
            return {tr("The identification service is busy: try again in a moment"), false};
        case IdentifyFailure::ServiceFailed:
            return {tr("The identification service could not answer (%1)").arg(outside(answer.detail)), false};
        case IdentifyFailure::BadAnswer: return {tr("The identification service's answer could not be read"), false};
    }
    // The switch has no default, so a compiler can warn about a failure left out; this return
    // serves a value outside the enumeration.
    return {};
}

}  // namespace

DetailLine DetailLine::whileRecording(AudioProblem audio) {
    if (audio == AudioProblem::NoMicrophone)
        return {tr("No microphone was found, so nothing is being recorded: connect one and record again"), false};
    if (audio == AudioProblem::MicrophoneFailed)
        return {tr("The microphone could not be opened, so nothing is being recorded"), false};
    return {};
}

DetailLine DetailLine::explain(AudioOrigin source, AudioProblem audio, const IdentifyAnswer& answer,
                               const Settings& settings) {
    // Checked first, so a found song shows no line whatever the audio problem says.
    if (answer.outcome == IdentifyAnswer::Outcome::Song) return {};
    // A recording of nothing explains everything after it.
    if (audio == AudioProblem::NoMicrophone || audio == AudioProblem::MicrophoneFailed) {
        return {audio == AudioProblem::NoMicrophone ? tr("No microphone was found: connect one and record again")
                                                    : tr("The microphone could not be opened: check the sound settings"),
                false};
    }
    // Comes before the audio problems below: audio that was too short and a refused key together
    // give the line about the key.
    if (answer.outcome == IdentifyAnswer::Outcome::Error) return queryProblem(answer, settings);
    const bool recording = source == AudioOrigin::Recording;
    switch (audio) {
        case AudioProblem::ExportFailed:
            return {tr("This song could not be copied for identifying: the file may be damaged"), false};
        case AudioProblem::UnreadableAudio:
            return {recording ? tr("The recording could not be read: record again")
                              : tr("The audio of this song could not be read: the file may be damaged"),
                    false};
        case AudioProblem::TooShort:
            return {recording ? tr("Record a few seconds longer") : tr("This song is too short to identify"), false};
        // The microphone cases have returned above and stand here only to complete the switch.
        case AudioProblem::None:
        case AudioProblem::NoMicrophone:
        case AudioProblem::MicrophoneFailed: break;
    }
    // The query ran without error and the audio was sound, yet no song came back.
    return {recording ? tr("Nothing the service knows sounds like this: record closer to the music, or longer")
                      : tr("The service does not know this song"),
            false};
}

}  // namespace kestrel
