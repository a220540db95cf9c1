#pragma once
// Turns a whole song's PCM (mono, 11025 Hz) into what the catalog keeps of it. A client's
// generator starts afresh wherever its excerpt begins, and its onset detector adapts from
// that start, so the codes of an excerpt differ from the song's own codes at the same
// place. The indexer therefore restarts the detector at regular points of the song and
// keeps every code and onset those restarted windows give, without repeats.
//
// The song is read in pieces and worked through in stretches as it comes, so that only
// the audio the current windows need is held, however long the song.
#include <cstddef>
#include <vector>

#include "service/Catalog.h"

namespace kestrel {

// Where the indexer reads a song from.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Up to `room` samples into `out`; 0 at the end. May throw to stop the indexing.
    virtual size_t read(float* out, size_t room) = 0;
    // Back to the first sample, for a second pass (extra noise passes need one).
    virtual void rewind();
};

class TrackIndexer {
public:
    struct Settings {
        double restartSpacingSeconds = 0.25;
        double windowSeconds = 12.0;
        // Extra passes as through steady noise (fractions of each band's mean energy):
        // their codes are what a noisy excerpt keeps of the song.
        std::vector<float> noiseFloors = {};
        bool noiseOnsets = false;  // keep those passes' onsets too
        // Every this many seconds the whitening and the filter bank start afresh too, as a
        // client's do at the start of its excerpt (0: never).
        double rewhitenSeconds = 2.0;
    };

    TrackIndexer() = default;
    explicit TrackIndexer(Settings chosen) : settings(chosen) {}

    // Throws std::invalid_argument for fewer samples than one detection needs.
    TrackIndex index(const float* pcm, size_t numSamples) const;
    // The same index from a song read piece by piece. `mostFloatsHeld`, when given, receives
    // the most samples and energies held at once, in floats.
    TrackIndex index(SampleSource& source, size_t* mostFloatsHeld = nullptr) const;

private:
    Settings settings;
};

}  // namespace kestrel
