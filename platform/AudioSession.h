#pragma once
// The process's audio session: what it means to do with sound. A recorder asks for the
// record category before it captures. This platform has no session service to tell,
// so the choice is only kept, for the recorder and for tests to read.
#include <atomic>

namespace kestrel {

class AudioSession {
public:
    enum class Category { SoloAmbient, Ambient, Playback, Record, PlayAndRecord };

    static AudioSession& sharedInstance();

    // Always succeeds here.
    bool setCategory(Category category);
    Category category() const { return current.load(); }

private:
    AudioSession() = default;
    std::atomic<Category> current{Category::SoloAmbient};
};

}  // namespace kestrel
