/*
 * Runs each byte string through both alphabets and compares the text, covering each possible
 * remainder of the length modulo three and the empty input.
 */
#include "codegen/Base64Encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

struct Base64Case {
    std::string bytes;
    std::string standard;
    std::string urlSafe;
};

TEST(Base64Encode, PadsAndPicksTheAlphabet) {
    // The bytes fb ff bf split into the indices 62, 63, 62, 63, the two places where the alphabets
    // differ; ff fe adds padding to such a case.
    const std::vector<Base64Case> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\xff\xfe", 2), "//4=", "__4="},
    };
    for (const Base64Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const auto size = static_cast<unsigned int>(c.bytes.size());
        EXPECT_EQ(Base64Encode(bytes, size, false), c.standard) << c.standard;
        EXPECT_EQ(Base64Encode(bytes, size, true), c.urlSafe) << c.urlSafe;
    }
}

}  // namespace
}  // namespace kestrel
