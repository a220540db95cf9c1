/*
 * Moves sound from PortAudio's callback through a ring to a writer thread, which converts it and
 * hands it to libsndfile. create checks the settings, prepareToRecord builds a Capture holding
 * device, converter, ring and file, and record starts the writer and then the stream. stop follows
 * the data: first the stream, then the writer, then the file. The threads meet at the ring and a
 * few atomics, and the Capture's destructor releases whatever a preparation that failed halfway
 * had acquired.
 */
#include "platform/AudioRecorder.h"

#include <fcntl.h>
#include <portaudio.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/CaptureConverter.h"
#include "platform/Log.h"
#include "platform/SampleRing.h"

namespace kestrel {

// Shifts by 24, 16, 8 and 0 bits in turn, so 0x41424344 gives 'A' from 0x41 first and 'D' last.
FourChars fourCharText(uint32_t code) {
    FourChars chars{};
    for (int i = 0; i < 4; ++i) chars.text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    chars.text[4] = '\0';
    return chars;
}

namespace {

constexpr double kPeakWindowSeconds = 0.1;
constexpr double kRingSeconds = 4.0;  // how far the writer may fall behind the device
// The writer polls, so the callback need not make a system call to wake it. At 44100 Hz a pause
// lets 441 frames gather, little beside the ring's four seconds.
constexpr auto kWriterPause = std::chrono::milliseconds(10);

RecorderError makeError(uint32_t code, std::string description) { return RecorderError{std::move(description), code}; }

// The capture device that "default" names: ALSA's, whose default device also reaches
// PulseAudio or PipeWire; another host API's only when ALSA is absent.
PaDeviceIndex defaultCaptureDevice() {
    // A negative index means ALSA is not there. The general default also serves when ALSA is there
    // but names no input device.
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    if (alsa >= 0) {
        if (const PaHostApiInfo* info = Pa_GetHostApiInfo(alsa); info && info->defaultInputDevice != paNoDevice)
            return info->defaultInputDevice;
    }
    return Pa_GetDefaultInputDevice();
}

}  // namespace

// PortAudio and the writer thread both hold this object's address, so it must stay in place from
// the opening of the stream until both are finished.
struct AudioRecorder::Capture {
    bool audioSystemStarted = false;
    PaStream* stream = nullptr;
    bool streamStarted = false;
    int deviceChannels = 0;
    double deviceRate = 0;
    SNDFILE* file = nullptr;
    std::unique_ptr<SampleRing> ring;
    std::unique_ptr<CaptureConverter> converter;
    std::thread writer;
    std::atomic<bool> writerStopping{false};
    std::atomic<uint64_t> droppedFrames{0};
    std::atomic<bool> writeFailed{false};

    // The level meter: the peak of the last full window and of the one filling now.
    // The window state itself belongs to the callback's thread.
    std::atomic<float> lastWindowPeak{0.0f};
    std::atomic<float> currentWindowPeak{0.0f};
    size_t windowFrames = 1;
    size_t framesInWindow = 0;
    float windowPeak = 0.0f;

    // The stream stops first so that nothing more is pushed, then the writer drains the ring into
    // the file, and then the file can close. Joining here also matters because destroying a
    // std::thread that is still joinable ends the process. Each step is skipped if its resource
    // was not acquired.
    ~Capture() {
        if (streamStarted) Pa_StopStream(stream);
        finishWriter();
        if (file) sf_close(file);
        if (stream) Pa_CloseStream(stream);
        if (audioSystemStarted) Pa_Terminate();
    }

    // Does nothing when the writer was not started or has already been joined, so stop and the
    // destructor may both call it. The stream must be stopped before, or late samples would stay
    // in the ring.
    void finishWriter() {
        if (!writer.joinable()) return;
        writerStopping.store(true, std::memory_order_release);
        writer.join();
    }

    // Real-time thread: no locks, no allocation, no system calls.
    void onInput(const int16_t* samples, unsigned long frames) {
        if (!samples) return;
        const size_t count = frames * static_cast<size_t>(deviceChannels);
        int peak = 0;
        // Widened to int first, because -32768 has no positive counterpart in 16 bits.
        for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int(samples[i])));
        // Dividing by 32768 keeps the level within 1.0: -32768 gives exactly 1.0 and 32767 just
        // under it.
        windowPeak = std::max(windowPeak, float(peak) / 32768.0f);
        currentWindowPeak.store(windowPeak, std::memory_order_relaxed);
        framesInWindow += frames;
        // A window closes at the end of a buffer, so it may run long: with 4410 frames wanted and
        // buffers of 1024, it closes after five buffers, at 5120.
        if (framesInWindow >= windowFrames) {
            lastWindowPeak.store(windowPeak, std::memory_order_relaxed);
            windowPeak = 0.0f;
            framesInWindow = 0;
        }
        // What the ring does not take is lost from the end of this buffer. The loss is counted in
        // frames: 512 stereo samples refused are 256 frames.
        const size_t pushed = ring->push(samples, count, static_cast<size_t>(deviceChannels));
        if (pushed < count)
            droppedFrames.fetch_add((count - pushed) / static_cast<size_t>(deviceChannels), std::memory_order_relaxed);
    }

    void write(const std::vector<int16_t>& samples, int channels) {
        // After one failed write the rest is discarded, but runWriter goes on emptying the ring;
        // stop reports the failure.
        if (samples.empty() || writeFailed.load(std::memory_order_relaxed)) return;
        const sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels));
        if (sf_writef_short(file, samples.data(), frames) != frames) writeFailed.store(true);
    }

    void runWriter(int fileChannels) {
        std::vector<int16_t> block(static_cast<size_t>(deviceChannels) * 4096);
        std::vector<int16_t> converted;
        for (;;) {
            // Read the flag before draining, so that whatever the callback pushed
            // before the stop is still written.
            const bool stopping = writerStopping.load(std::memory_order_acquire);
            // Empties the ring completely before any pause, so a writer that has fallen behind
            // catches up without sleeping.
            while (const size_t n = ring->pop(block.data(), block.size())) {
                converted.clear();
                converter->convert(block.data(), n / static_cast<size_t>(deviceChannels), converted);
                write(converted, fileChannels);
            }
            // Tested after the drain, which makes the pass that saw the flag the last one.
            if (stopping) break;
            std::this_thread::sleep_for(kWriterPause);
        }
        converted.clear();
        // Flushed after the last pop, so that whatever the converter still gives lands at the end
        // of the file.
        converter->flush(converted);
        write(converted, fileChannels);
    }
};

namespace {

int captureCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
    // The user pointer is the Capture given to Pa_OpenStream, and the samples are interleaved
    // 16-bit integers because the stream was opened with plain paInt16.
    static_cast<AudioRecorder::Capture*>(user)->onInput(static_cast<const int16_t*>(input), frames);
    return paContinue;
}

}  // namespace

// Touches neither the device nor the disk; the path is first opened in prepareToRecord.
std::unique_ptr<AudioRecorder> AudioRecorder::create(const std::filesystem::path& file,
                                                     const RecordingSettings& settings, RecorderError& error) {
    // The rate must be a whole number because the file header and the converter take it as an int:
    // 44100.5 would be cut to 44100.
    const bool supported = settings.formatId == kAudioFormatLinearPcm && settings.linearPcmBitDepth == 16 &&
                           !settings.linearPcmIsFloat && !settings.linearPcmIsBigEndian &&
                           (settings.numberOfChannels == 1 || settings.numberOfChannels == 2) &&
                           settings.sampleRate >= 1.0 && settings.sampleRate <= 768000.0 &&
                           settings.sampleRate == std::floor(settings.sampleRate);
    if (!supported) {
        error = makeError(RecorderError::kUnsupportedFormat,
                          "The recording settings are not supported (only 16-bit signed little-endian linear PCM "
                          "with one or two channels)");
        return nullptr;
    }
    if (file.empty()) {
        error = makeError(RecorderError::kFileNotCreated, "No file was given for the recording");
        return nullptr;
    }
    return std::unique_ptr<AudioRecorder>(new AudioRecorder(file, settings));
}

AudioRecorder::AudioRecorder(std::filesystem::path file, RecordingSettings settings)
    : path(std::move(file)), format(settings) {}

AudioRecorder::~AudioRecorder() { stop(); }

// Everything is built in a local Capture, so an early return undoes the steps taken so far and
// leaves the member empty for another try. A call while a Capture exists changes nothing.
bool AudioRecorder::prepareToRecord(RecorderError& error) {
    if (capture) return true;
    auto prepared = std::make_unique<Capture>();

    // Initialised per recording, so that the device list is read afresh each time.
    if (const PaError status = Pa_Initialize(); status != paNoError) {
        error = makeError(RecorderError::kNoCaptureDevice,
                          std::string("The audio system could not start: ") + Pa_GetErrorText(status));
        return false;
    }
    // Set after success alone, so that the destructor's Pa_Terminate matches a Pa_Initialize that
    // worked.
    prepared->audioSystemStarted = true;

    const PaDeviceIndex device = defaultCaptureDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info || info->maxInputChannels < 1) {
        error = makeError(RecorderError::kNoCaptureDevice, "No capture device is available");
        return false;
    }

    // The file's own format when the device has it; else what it has, converted.
    const int wantedChannels = format.numberOfChannels;
    const int otherChannels = wantedChannels == 2 ? 1 : 2;
    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.sampleFormat = paInt16;
    parameters.suggestedLatency = info->defaultHighInputLatency;
    bool found = false;
    // The channel count outranks the rate. For a stereo file at 44100 and a device default of
    // 48000 the order is stereo 44100, stereo 48000, mono 44100, mono 48000; counts above the
    // device's maximum are skipped.
    for (const int channels : {wantedChannels, otherChannels}) {
        if (channels > info->maxInputChannels) continue;
        for (const double rate : {format.sampleRate, info->defaultSampleRate}) {
            parameters.channelCount = channels;
            if (rate > 0 && Pa_IsFormatSupported(&parameters, nullptr, rate) == paFormatIsSupported) {
                prepared->deviceChannels = channels;
                prepared->deviceRate = rate;
                found = true;
                break;
            }
        }
        if (found) break;
    }
    if (!found) {
        error = makeError(RecorderError::kCaptureFailed,
                          std::string("The capture device \"") + info->name + "\" offers no usable format");
        return false;
    }
    parameters.channelCount = prepared->deviceChannels;

    prepared->converter = std::make_unique<CaptureConverter>(
        static_cast<int>(std::lround(prepared->deviceRate)), prepared->deviceChannels,
        static_cast<int>(format.sampleRate), format.numberOfChannels);
    if (!prepared->converter->usable()) {
        error = makeError(RecorderError::kCaptureFailed, "The capture device's format cannot be converted");
        return false;
    }
    // Sized in samples, not frames: 48000 Hz in stereo gives 192000 frames, or 384000 samples.
    prepared->ring = std::make_unique<SampleRing>(
        static_cast<size_t>(prepared->deviceRate * kRingSeconds) * static_cast<size_t>(prepared->deviceChannels));
    prepared->windowFrames = std::max<size_t>(1, static_cast<size_t>(prepared->deviceRate * kPeakWindowSeconds));

    // Opening does not yet run the callback. It comes before the file is created, so a device that
    // fails to open neither leaves a new file nor empties an old one.
    if (const PaError status = Pa_OpenStream(&prepared->stream, &parameters, nullptr, prepared->deviceRate,
                                             paFramesPerBufferUnspecified, paNoFlag, captureCallback, prepared.get());
        status != paNoError) {
        // Kept null so that the destructor does not close a stream that was not opened.
        prepared->stream = nullptr;
        error = makeError(RecorderError::kCaptureFailed, std::string("The capture device \"") + info->name +
                                                             "\" could not be opened: " + Pa_GetErrorText(status));
        return false;
    }

    SF_INFO fileFormat{};
    fileFormat.samplerate = static_cast<int>(format.sampleRate);
    fileFormat.channels = format.numberOfChannels;
    fileFormat.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    // The recording is of the user's room: readable by the user alone, whatever the umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The mode given to open applies to a newly created file; one that already existed keeps
        // its old mode until this call.
        fchmod(fd, 0600);
        // SF_TRUE makes sf_close close the descriptor as well, so a successful open needs no
        // separate close.
        prepared->file = sf_open_fd(fd, SFM_WRITE, &fileFormat, SF_TRUE);
        if (!prepared->file) ::close(fd);
    }
    if (!prepared->file) {
        error = makeError(RecorderError::kFileNotCreated,
                          "The file " + path.string() + " could not be created: " + sf_strerror(nullptr));
        return false;
    }
    capture = std::move(prepared);
    return true;
}

// Returns true at once when already recording. An error from preparing here is dropped, so a
// caller who wants the reason calls prepareToRecord first.
bool AudioRecorder::record() {
    if (recording.load()) return true;
    if (!capture) {
        RecorderError ignored;
        if (!prepareToRecord(ignored)) return false;
    }
    Capture& active = *capture;
    // Started before the stream, so the ring is being emptied from the first callback on. The
    // reference stays valid because the writer is joined before the Capture is destroyed.
    active.writer = std::thread([&active, channels = format.numberOfChannels] { active.runWriter(channels); });
    if (const PaError status = Pa_StartStream(active.stream); status != paNoError) {
        Log::line("the capture could not start: %s", Pa_GetErrorText(status));
        // Joins the writer and closes file and device through the destructor. The file stays on
        // disk, and the next record prepares afresh.
        capture.reset();
        return false;
    }
    active.streamStarted = true;
    recording.store(true);
    return true;
}

// Also closes a recorder that was prepared but not started, and does nothing without a Capture.
// Recording again afterwards prepares the same path anew, which empties the finished file.
void AudioRecorder::stop() {
    if (!capture) return;
    if (capture->streamStarted) {
        Pa_StopStream(capture->stream);
        capture->streamStarted = false;
    }
    capture->finishWriter();
    // Read after the join, when both counters are final, and before the Capture that holds them
    // goes.
    const uint64_t lost = capture->droppedFrames.load();
    const bool failed = capture->writeFailed.load();
    // sf_close stands first in the condition so that it runs even when a write has failed.
    if (sf_close(capture->file) != 0 || failed) Log::line("the recording %s was not written completely", path.c_str());
    capture->file = nullptr;
    if (lost > 0) Log::line("the recording lost %llu frames", static_cast<unsigned long long>(lost));
    capture.reset();
    recording.store(false);
}

// Taking the larger of the two keeps the meter from dropping as a new window begins: 0.8 in the
// last and 0.1 so far still reads 0.8.
float AudioRecorder::peakLevel() const {
    if (!capture) return 0.0f;
    return std::max(capture->lastWindowPeak.load(std::memory_order_relaxed),
                    capture->currentWindowPeak.load(std::memory_order_relaxed));
}

double AudioRecorder::deviceSampleRate() const { return capture ? capture->deviceRate : 0.0; }

int AudioRecorder::deviceChannels() const { return capture ? capture->deviceChannels : 0; }

// Back to 0 once stop has discarded the Capture, so read it while recording.
uint64_t AudioRecorder::droppedFrames() const { return capture ? capture->droppedFrames.load() : 0; }

}  // namespace kestrel
