#pragma once
// Decodes a file with libsndfile: the second opinion for files that FFmpeg refuses at
// the header although they are valid (some Ogg Vorbis files among them).
#include <memory>
#include <string>
#include <vector>

#include "platform/AudioSource.h"

struct sf_private_tag;

namespace kestrel {

class SndfileAudioSource : public AudioSource {
public:
    // Null when libsndfile cannot open the file either.
    static std::unique_ptr<SndfileAudioSource> open(const std::string& path);
    ~SndfileAudioSource() override;
    SndfileAudioSource(const SndfileAudioSource&) = delete;
    SndfileAudioSource& operator=(const SndfileAudioSource&) = delete;

    Result next(AudioBlock& block) override;
    double durationSeconds() const override;

private:
    SndfileAudioSource() = default;

    static constexpr int kBlockFrames = 4096;

    sf_private_tag* file = nullptr;
    int sampleRate = 0;
    int channels = 0;
    long long totalFrames = -1;
    std::vector<float> samples;  // one block, interleaved
    const uint8_t* plane = nullptr;
    bool failed = false;
};

}  // namespace kestrel
