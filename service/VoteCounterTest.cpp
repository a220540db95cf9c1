#include "service/VoteCounter.h"

#include <gtest/gtest.h>

namespace kestrel::VoteCounter {
namespace {

TEST(SongNumbersTest, NumbersSongsDenselyInOrderOfFirstSightWhateverTheirIds) {
    // Small ids through the thread's table (growing it), huge and negative ones through the
    // map, and the table left clean for the next query on the same thread.
    const std::vector<int64_t> ids = {7, 3, 7, int64_t{1} << 40, 200000, 3, -5, (int64_t{1} << 24) + 1, int64_t{1} << 40, 200000};
    const std::vector<uint32_t> expected = {0, 1, 0, 2, 3, 1, 4, 5, 2, 3};
    for (int query = 0; query < 2; ++query) {
        SCOPED_TRACE(query);
        SongNumbers numbering;
        std::vector<uint32_t> numbers;
        for (int64_t id : ids) numbers.push_back(numbering.of(id));
        EXPECT_EQ(numbers, expected);
        EXPECT_EQ(numbering.songs(), (std::vector<int64_t>{7, 3, int64_t{1} << 40, 200000, -5, (int64_t{1} << 24) + 1}));
    }
}

}  // namespace
}  // namespace kestrel::VoteCounter
