#pragma once
// A real capture path on a machine without a sound card. For its life, ALSA's
// configuration (ALSA_CONFIG_PATH) points at a generated file whose default device is
// a private PulseAudio server (started by the fixture, on a socket in a temporary
// folder) whose default source is a pipe: a thread of the fixture feeds the pipe with
// a known signal, looped, at real-time pace. A recorder on ALSA's default device (as
// PortAudio opens it) then records that signal as if a microphone heard it, second by
// second and sample for sample. The `noDevice` form points ALSA at a configuration
// whose only device names a card that does not exist: no capture device at all.
//
// Usage, in any test (the app's, the desktop app's, the command line's):
//     kestrel::test::CaptureFixture capture(signalFile);   // or CaptureFixture{} for silence
//     ... record through ALSA's default device, in this process or in a child process
//     ... (children inherit ALSA_CONFIG_PATH) ...
// Construct it before the audio system is initialised for the recording (PortAudio
// reads the device list at Pa_Initialize; kestrel's recorder initialises it at each
// prepare), keep it alive until every recording through it has stopped, and keep only
// one at a time. It needs Debian's pulseaudio package (scripts/install-deps). On a
// machine with a sound card, PortAudio may still list the card's own devices beside it.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/Fixtures.h"

namespace kestrel::test {

class CaptureFixture {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;

    struct NoDevice {};
    static constexpr NoDevice noDevice{};

    // `signal`: an audio file in any format sox reads; empty: the device hears silence.
    explicit CaptureFixture(const std::filesystem::path& signal = {});
    explicit CaptureFixture(NoDevice);
    ~CaptureFixture();
    CaptureFixture(const CaptureFixture&) = delete;
    CaptureFixture& operator=(const CaptureFixture&) = delete;

    // The generated ALSA configuration; ALSA_CONFIG_PATH names it while the fixture lives.
    const std::filesystem::path& configPath() const { return config; }
    // The signal as the device delivers it: interleaved 16-bit stereo at 44,100 Hz.
    const std::vector<int16_t>& deviceSignal() const { return signalSamples; }

private:
    void pointAlsaAt(const std::string& configText);
    void setVariable(const char* name, const std::string& value);
    void startServer();
    void stopServer();
    void feed();

    TempDir dir;
    std::filesystem::path config;
    std::vector<int16_t> signalSamples;
    pid_t server = -1;
    int pipeFd = -1;
    std::thread feeder;
    std::atomic<bool> stopping{false};
    struct Saved {
        std::string name;
        bool had = false;
        std::string value;
    };
    std::vector<Saved> savedVariables;
};

}  // namespace kestrel::test
