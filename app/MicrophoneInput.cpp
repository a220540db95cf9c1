/*
 * Runs one AudioRecorder at a time on a fixed file and turns its error codes into a StartProblem.
 * A start drops the old recorder, sets the record category and deletes the old file before it
 * creates the next recorder. A stop keeps the recorder object, so state and level are still asked
 * of it until the next start.
 */
#include "app/MicrophoneInput.h"

#include <string>
#include <system_error>

#include "platform/AudioRecorder.h"
#include "platform/AudioSession.h"
#include "platform/Folders.h"
#include "platform/PercentEncoding.h"
#include "platform/Log.h"

namespace kestrel {
namespace {

constexpr const char* kRecordingFileName = "output.caf";

// A file URL as the log shows it: "file://" and the absolute path, percent-encoded
// where a URL cannot carry the byte as it is.
std::string fileUrl(const std::filesystem::path& path) {
    // The bytes listed stay as they are, the slash among them so that the path keeps its
    // separators; a space becomes %20.
    return "file://" + percentEncoded(path.string(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '_' || c == '.' || c == '~';
           });
}

}  // namespace

// Constructor and destructor are defined here because the header only declares AudioRecorder, and
// unique_ptr needs the full type to delete it.
MicrophoneInput::MicrophoneInput() = default;

MicrophoneInput::~MicrophoneInput() = default;

void MicrophoneInput::startRecording() {
    Log::line("startRecording");
    // Releasing the previous recorder stops it and closes its file.
    audioRecorder.reset();
    AudioSession::sharedInstance().setCategory(AudioSession::Category::Record);

    const RecordingSettings settings;  // 'lpcm', 44,100 Hz, 2 channels, 16-bit signed little-endian
    const std::filesystem::path file = Folders::documents() / kRecordingFileName;
    std::error_code ignored;
    // A missing file is normal on a first recording. Removing it before the recorder exists means
    // a failed start leaves no earlier recording behind.
    std::filesystem::remove(file, ignored);
    Log::line("url loc is %s", fileUrl(file).c_str());

    RecorderError error;
    audioRecorder = AudioRecorder::create(file, settings, error);
    problem = StartProblem::None;
    if (audioRecorder && audioRecorder->prepareToRecord(error) && audioRecorder->record()) {
        // recording
    } else {
        Log::line("Error: %s [%4.4s])", error.description.c_str(), fourCharText(error.code).text);
        problem = error.code == RecorderError::kNoCaptureDevice  ? StartProblem::NoDevice
                  : error.code == RecorderError::kFileNotCreated ? StartProblem::FileNotCreated
                                                                 : StartProblem::DeviceFailed;
    }
    // Logged after a failed start too; startProblem() tells the two apart.
    Log::line("recording");
}

void MicrophoneInput::stopRecording() {
    Log::line("stopRecording");
    if (audioRecorder) audioRecorder->stop();
    Log::line("stopped");
}

bool MicrophoneInput::isRecording() const { return audioRecorder && audioRecorder->isRecording(); }

float MicrophoneInput::inputLevel() const { return audioRecorder ? audioRecorder->peakLevel() : 0.0f; }

}  // namespace kestrel
