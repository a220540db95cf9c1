#pragma once
// Names the song of a query's codes: a first stage ranks songs by codes that agree on
// one time offset, a second checks the best few on the onsets the codes give away.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codegen/Fingerprint.h"
#include "service/Catalog.h"

namespace kestrel {

struct Match {
    int64_t id;
    std::string artist;
    std::string title;
    double score;          // confidence; higher is better
    double offsetSeconds;  // where the query starts in the song
};

class MatcherIndex;

class Matcher {
public:
    // Loads the catalog's index; later calls of identify pick up songs added or removed
    // since (by any process). The catalog must outlive the matcher.
    explicit Matcher(Catalog& catalog);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // At most a few matches, best first; empty when no song passes. Safe to call from
    // several threads at once.
    std::vector<Match> identify(const std::vector<FPCode>& query) const;

    // Catches up with the catalog now (identify does so by itself, at most a few times a
    // second).
    void refresh() const;
    size_t trackCount() const;

private:
    std::unique_ptr<MatcherIndex> index;
};

}  // namespace kestrel
