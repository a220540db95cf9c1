#pragma once
// Records the default capture device into an audio file: created on a path with the
// recording settings, prepared (device opened, file created), then recording on the
// audio system's own thread until stop. When stop returns the file is complete and
// closed. Capture goes through PortAudio (ALSA, and PulseAudio or PipeWire behind
// ALSA's default device); the file is written by libsndfile from a thread of its own,
// fed through a lock-free ring so that the real-time callback never waits on the disk.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace kestrel {

// A 32-bit code made of four characters, the first in the most significant byte.
constexpr uint32_t fourCharCode(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// The four characters of a code, most significant byte first, NUL-terminated.
struct FourChars {
    char text[5];
};
FourChars fourCharText(uint32_t code);

constexpr uint32_t kAudioFormatLinearPcm = fourCharCode("lpcm");  // 1819304813

struct RecordingSettings {
    uint32_t formatId = kAudioFormatLinearPcm;
    double sampleRate = 44100.0;
    int numberOfChannels = 2;
    int linearPcmBitDepth = 16;
    bool linearPcmIsBigEndian = false;
    bool linearPcmIsFloat = false;
};

struct RecorderError {
    // Settings the file cannot be written with.
    static constexpr uint32_t kUnsupportedFormat = fourCharCode("fmt?");
    // No capture device, or none that opens.
    static constexpr uint32_t kNoCaptureDevice = fourCharCode("dev?");
    // The capture stream could not be opened or started.
    static constexpr uint32_t kCaptureFailed = fourCharCode("cap?");
    // The file could not be created.
    static constexpr uint32_t kFileNotCreated = fourCharCode("fil?");

    std::string description;
    uint32_t code = 0;
};

class AudioRecorder {
public:
    // Nothing and an error when the settings are not ones this recorder writes
    // (linear PCM, 16-bit signed little-endian, one or two channels, a positive rate).
    static std::unique_ptr<AudioRecorder> create(const std::filesystem::path& file, const RecordingSettings& settings,
                                                 RecorderError& error);
    ~AudioRecorder();  // stops a running recording first
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Opens the default capture device and creates the file. False and an error when
    // there is no capture device or the file cannot be created.
    bool prepareToRecord(RecorderError& error);
    // Starts capturing (preparing first if that has not been done). False when it cannot.
    bool record();
    // Stops capturing; the file is complete and closed when this returns.
    void stop();

    bool isRecording() const { return recording.load(); }
    const std::filesystem::path& url() const { return path; }
    const RecordingSettings& settings() const { return format; }
    // Peak of the recent input (about the last tenth of a second), 0.0 to 1.0. Like the
    // other calls, from the thread that prepares and stops the recorder.
    float peakLevel() const;
    // What the device delivers before conversion to the file's format.
    double deviceSampleRate() const;
    int deviceChannels() const;
    // Frames the file lost because the writer fell behind the device.
    uint64_t droppedFrames() const;

    struct Capture;  // the open device, the ring and the writer; in the .cpp

private:
    AudioRecorder(std::filesystem::path file, RecordingSettings settings);

    std::filesystem::path path;
    RecordingSettings format;
    std::unique_ptr<Capture> capture;
    std::atomic<bool> recording{false};
};

}  // namespace kestrel
