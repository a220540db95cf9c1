#pragma once
// Our audio file reader: open a file by its path, choose the client data format, read
// decoded frames in that format. Any file FFmpeg decodes is read (WAV, AIFF, CAF, MP3 even
// as a bare stream, M4A/AAC, FLAC, Ogg Vorbis, Opus, ...), recognised by its content
// whatever its name; Ogg Vorbis goes first to libvorbisfile, and libsndfile takes the
// files FFmpeg refuses. Every operation answers with a status, 0 for success.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

class AudioSource;
class BlockResampler;

constexpr uint32_t fourCharCode(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[3]));
}

// The layout of a stream of samples; 40 bytes.
struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(AudioStreamDescription) == 40);

struct AudioBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;  // in: room; out: bytes delivered
    void* data = nullptr;
};

// The reader fills exactly one interleaved buffer.
struct AudioBufferList {
    uint32_t numberBuffers = 0;
    AudioBuffer buffers[1];
};

class ExtAudioFile {
public:
    using Status = int32_t;
    static constexpr Status kOk = 0;
    static constexpr Status kFileNotFound = static_cast<Status>(fourCharCode("fnf?"));
    static constexpr Status kPermissionDenied = static_cast<Status>(fourCharCode("prm?"));
    static constexpr Status kNotAudio = static_cast<Status>(fourCharCode("typ?"));
    static constexpr Status kNotRegularFile = static_cast<Status>(fourCharCode("reg?"));
    static constexpr Status kUnknownProperty = static_cast<Status>(fourCharCode("who?"));
    static constexpr Status kBadPropertySize = static_cast<Status>(fourCharCode("!siz"));
    static constexpr Status kUnsupportedFormat = static_cast<Status>(fourCharCode("fmt?"));
    static constexpr Status kNoClientFormat = static_cast<Status>(fourCharCode("cfm?"));
    static constexpr Status kBadBufferList = static_cast<Status>(fourCharCode("buf?"));
    static constexpr Status kReadFailed = static_cast<Status>(fourCharCode("red?"));
    static constexpr Status kClosed = static_cast<Status>(fourCharCode("cls?"));

    static constexpr uint32_t kClientDataFormatProperty = fourCharCode("cfmt");
    static constexpr uint32_t kFormatLinearPcm = fourCharCode("lpcm");
    static constexpr uint32_t kFormatFlagIsFloat = 1;
    static constexpr uint32_t kFormatFlagIsPacked = 8;
    static constexpr double kClientSampleRate = 11025.0;

    // The one client format the reader delivers: linear PCM, 32-bit float, interleaved
    // stereo (left first), 11025 frames per second.
    static AudioStreamDescription stereoFloatClientFormat();

    // What the caller will read: the opening seconds (a code string) or the whole file
    // (a catalog's fingerprint). It picks the decoder that is quickest for that.
    enum class Reading { Opening, Whole };

    // kOk and the open reader in `file`, else kFileNotFound, kPermissionDenied or kNotAudio.
    static Status open(const std::string& path, std::unique_ptr<ExtAudioFile>& file,
                       Reading reading = Reading::Opening);
    ~ExtAudioFile();
    ExtAudioFile(const ExtAudioFile&) = delete;
    ExtAudioFile& operator=(const ExtAudioFile&) = delete;

    // Only kClientDataFormatProperty with an AudioStreamDescription equal to
    // stereoFloatClientFormat() is accepted; reads need it set first.
    Status setProperty(uint32_t propertyId, uint32_t size, const void* data);

    // In: the frames wanted; out: the frames delivered into buffers.buffers[0], never more
    // than asked for nor than its dataByteSize holds, 0 at the end of the file (a buffer
    // without room for one frame is kBadBufferList). The file is resampled as one
    // continuous stream across reads. A decoding failure gives kReadFailed, and so does
    // every read after it.
    Status read(uint32_t& frames, AudioBufferList& buffers);

    // A hint that about `frames` client frames will be read from the start (a code string
    // reads 31 s): the decoder may then decode them all at once on several threads, and
    // decodes no further ahead than that until the reads go on past it. Reads behave the
    // same with or without it.
    void expectFrames(long long frames);

    // The frames the whole file gives at the client rate, as its header tells; -1 when
    // it does not. Only a hint for reserving memory.
    long long estimatedFrames() const;

    // Releases the decoder; later reads give kClosed. The destructor closes too.
    void close();

    // A short description of a status for messages to the user.
    static std::string describe(Status status);

private:
    ExtAudioFile();

    std::unique_ptr<AudioSource> source;
    std::unique_ptr<BlockResampler> resampler;
    std::vector<float> pending;  // converted frames not yet delivered, interleaved
    size_t pendingOffset = 0;    // in floats
    bool clientFormatSet = false;
    bool ended = false;
    bool failed = false;
};

}  // namespace kestrel
