#include "service/KeyRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kestrel {
namespace {

TEST(KeyRows, EveryBucketWidthGivesBackThePostingsInOrder) {
    std::mt19937 random(7);
    std::vector<KeyPosting> postings;
    for (int i = 0; i < 3000; ++i)
        postings.push_back({static_cast<uint32_t>(random() % 5000) * 200u, 1 + static_cast<int64_t>(random() % 900),
                            static_cast<uint32_t>(random() % 20000)});
    postings.push_back({KeyRows::kCodeMask, int64_t{1} << 40, 0});  // the largest code, a large song id
    postings.push_back({KeyRows::kKeyMask, 3, 7});                  // the largest pair key
    postings.push_back({0, 1, 0});
    std::sort(postings.begin(), postings.end());
    postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
    postings.push_back({77, 5, 0});                                 // one song at one time: a row's latest time 0
    postings.push_back({1u << 21, 9, 1});                           // ... and 1
    postings.push_back({1u << 21, 9, 0xFFFFFFFFu});
    std::sort(postings.begin(), postings.end());
    postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
    for (int shift : {0, 1, 7, 12, 20, KeyRows::kKeyBits}) {
        std::vector<KeyPosting> back;
        int32_t previous = -1;
        for (const auto& [bucket, data] : KeyRows::encode(postings, shift)) {
            EXPECT_GT(bucket, previous);
            EXPECT_EQ(KeyRows::shiftOf(bucket), shift);
            previous = bucket;
            KeyRows::decode(bucket, data, [&](uint32_t code, int64_t track, uint32_t time) {
                EXPECT_EQ(KeyRows::bucketOf(code, shift), bucket);
                back.push_back({code, track, time});
            });
        }
        EXPECT_EQ(back, postings) << "shift " << shift;
    }
}

TEST(KeyRows, PackedRowsOfALargeCatalogTakeAboutThreeBytesAPosting) {
    // A large segment's rows: about 40 songs a key out of 100,000, anywhere in songs of up
    // to 9,000 units (3.5 min), as at 100,000 songs; eight keys a row.
    std::mt19937 random(11);
    std::vector<KeyPosting> postings;
    for (uint32_t key = 0; key < 4096; ++key)
        for (unsigned i = 0, n = 20 + random() % 41; i < n; ++i)
            postings.push_back({key, 1 + static_cast<int64_t>(random() % 100000), static_cast<uint32_t>(random() % 9000)});
    std::sort(postings.begin(), postings.end());
    postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
    auto bytesOf = [](const std::vector<std::pair<int32_t, std::string>>& rows) {
        size_t total = 0;
        for (const auto& row : rows) total += row.second.size();
        return static_cast<double>(total);
    };
    const double count = static_cast<double>(postings.size());
    EXPECT_LT(bytesOf(KeyRows::encode(postings, 3)) / count, 3.35);
}

TEST(KeyRows, WidthFollowsTheSegmentsSizeAndShardsSplitTheCodeSpaceEvenly) {
    constexpr int kCodes = KeyRows::kCodeBits;
    EXPECT_EQ(KeyRows::shiftFor(0, 64, kCodes), 20);
    // The narrowest width that still averages 64 postings a row: 1024 rows would hold only about
    // 36 each.
    EXPECT_EQ(KeyRows::shiftFor(37000, 64, kCodes), 11);           // one song: 512 rows of about 72
    EXPECT_EQ(KeyRows::shiftFor(size_t{1} << 26, 64, kCodes), 0);  // large: a code a row
    EXPECT_EQ(KeyRows::shardOf(0, 3, kCodes), 0u);
    // Three shards are numbered 0 to 2, so the top code must land in 2 and not one past it.
    EXPECT_EQ(KeyRows::shardOf(KeyRows::kCodeMask, 3, kCodes), 2u);
    EXPECT_EQ(KeyRows::shardOf((1u << 20) / 2, 2, kCodes), 1u);
    EXPECT_EQ(KeyRows::shardOf((1u << 20) / 2 - 1, 2, kCodes), 0u);
    // Pair keys span a larger space, split the same way.
    EXPECT_EQ(KeyRows::shiftFor(0, 64), KeyRows::kKeyBits);
    EXPECT_EQ(KeyRows::shiftFor(6000, 64), 20);  // one song's pair keys: 64 rows of about 94
    EXPECT_EQ(KeyRows::shiftFor(size_t{1} << 32, 64), 0);
    EXPECT_EQ(KeyRows::shardOf(KeyRows::kKeyMask, 3), 2u);
    EXPECT_EQ(KeyRows::shardOf((1u << KeyRows::kKeyBits) / 2, 2), 1u);
    EXPECT_EQ(KeyRows::shardOf((1u << KeyRows::kKeyBits) / 2 - 1, 2), 0u);
}

TEST(KeyRows, CodeCountsComeBackWhole) {
    // 4095 and 4096 are neighbours that part at shift 12, where a row spans 4096 codes, and share
    // a row at shift 20; the count 70000 needs more than 16 bits.
    const std::vector<std::pair<uint32_t, uint32_t>> counts = {{0, 3}, {1, 1}, {4095, 70000}, {4096, 2}, {KeyRows::kCodeMask, 9}};
    for (int shift : {0, 12, 20}) {
        std::vector<std::pair<uint32_t, uint32_t>> back;
        for (const auto& [bucket, data] : KeyRows::encodeCounts(counts, shift))
            for (const auto& pair : KeyRows::decodeCounts(bucket, data)) back.push_back(pair);
        EXPECT_EQ(back, counts) << "shift " << shift;
    }
}

TEST(KeyRows, DamagedRowsAreRefusedNotReadPastTheirEnd) {
    const std::vector<KeyPosting> postings = {{5, 1, 10}, {5, 1, 12}, {9, 3, 4}};
    const auto rows = KeyRows::encode(postings, 8);
    // Keys 5 and 9 share a row of 256 keys; the assertion ends the test before rows[0] is read
    // from an empty list.
    ASSERT_EQ(rows.size(), 1u);
    const std::string& good = rows[0].second;
    auto visitAll = [](int32_t bucket, const std::string& data) {
        KeyRows::decode(bucket, data, [](uint32_t, int64_t, uint32_t) {});
    };
    EXPECT_NO_THROW(visitAll(rows[0].first, good));
    EXPECT_THROW(visitAll(rows[0].first, good.substr(0, good.size() - 1)), std::runtime_error);
    EXPECT_THROW(visitAll(rows[0].first, std::string("\xff\xff\xff\x7f\x01\x01\x01", 7)), std::runtime_error);
    // Within a key the song ids must not fall, and within a song the times must not. A caller's
    // bad order gives invalid_argument, a damaged row runtime_error.
    EXPECT_THROW(KeyRows::encode(std::vector<KeyPosting>{{5, 2, 1}, {5, 1, 1}}, 0), std::invalid_argument);
    EXPECT_THROW(KeyRows::encode(std::vector<KeyPosting>{{5, 2, 3}, {5, 2, 1}}, 0), std::invalid_argument);
    // Every shorter row is refused, whatever bit it ends in.
    const std::vector<KeyPosting> many = {{5, 1, 10}, {5, 1, 12}, {5, 900, 3}, {9, 3, 4}, {9, int64_t{1} << 40, 5000}};
    const auto packed = KeyRows::encode(many, 8);
    ASSERT_EQ(packed.size(), 1u);
    // Runs from the empty row to one byte short of the whole one.
    for (size_t size = 0; size < packed[0].second.size(); ++size)
        EXPECT_THROW(visitAll(packed[0].first, packed[0].second.substr(0, size)), std::runtime_error) << size;
}

}  // namespace
}  // namespace kestrel
