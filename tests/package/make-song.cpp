// make-song OUT.wav SECONDS SEED: the test suite's synthetic song (tests/SongSynth.h) as
// a file, for checks that run outside the test programs.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "tests/SongSynth.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make-song OUT.wav SECONDS SEED\n";
        return 2;
    }
    try {
        kestrel::test::makeSong(argv[1], std::atof(argv[2]), static_cast<unsigned>(std::atoi(argv[3])));
    } catch (const std::exception& failure) {
        std::cerr << "make-song: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
