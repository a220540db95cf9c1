#pragma once
// Turns a whole song's PCM (mono, 11025 Hz) into what the catalog keeps of it: the codes
// of the song and of windows restarted at regular points, since a client's generator
// starts afresh wherever its excerpt begins, and the onsets of those windows.
#include <cstddef>

#include "service/Catalog.h"

namespace kestrel {

class TrackIndexer {
public:
    static constexpr double kRestartSpacingSeconds = 1.0;
    static constexpr double kWindowSeconds = 12.0;

    TrackIndex index(const float* pcm, size_t numSamples) const;
};

}  // namespace kestrel
