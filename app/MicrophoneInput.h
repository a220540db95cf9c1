#pragma once
// Records the microphone into "output.caf" in the Documents folder between a start and
// a stop: 16-bit little-endian signed stereo PCM at 44,100 frames per second.
#include <memory>

namespace kestrel {

class AudioRecorder;

class MicrophoneInput {
public:
    MicrophoneInput();
    ~MicrophoneInput();

    void startRecording();
    // When it returns, the file is complete and closed.
    void stopRecording();

    // Why the last startRecording records nothing; None when it records.
    enum class StartProblem { None, NoDevice, DeviceFailed, FileNotCreated };
    StartProblem startProblem() const { return problem; }

    bool isRecording() const;
    // Peak level of the last captured period, 0.0 to 1.0, for a level meter.
    float inputLevel() const;

private:
    std::unique_ptr<AudioRecorder> audioRecorder;
    StartProblem problem = StartProblem::None;
};

}  // namespace kestrel
