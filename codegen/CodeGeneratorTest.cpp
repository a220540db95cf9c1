/*
 * Checks the encoding by itself and then the whole path from PCM to code string. The encoding
 * tests feed hand-made records to EncodeCodes and undo the result with base64UrlDecode and
 * inflate, so that text, compressed bytes and final string can each be compared. The other tests
 * run the constructor on generated signals and on sample counts at the edges where it throws or
 * gives no codes.
 */
#include "codegen/CodeGenerator.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/numeric/ublas/exception.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/Base64Encode.h"
#include "codegen/TestSignals.h"

namespace kestrel {
namespace {

std::vector<unsigned char> base64UrlDecode(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<unsigned char> bytes;
    // value gathers six bits per character, and a byte is taken as soon as eight are waiting. Old
    // bits pushed out at the top do no harm, since the bytes taken from them are already stored.
    unsigned int bits = 0, value = 0;
    for (char c : text) {
        // Padding ends the data; the bits left over at that point are filler and are dropped.
        if (c == '=') break;
        value = (value << 6) | static_cast<unsigned int>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>((value >> bits) & 0xff));
        }
    }
    return bytes;
}

std::string inflate(const std::vector<unsigned char>& bytes) {
    std::string text(1 << 20, '\0');
    // uncompress takes the room available in length and leaves the real size there, which the
    // resize then uses. Texts over 1 MiB would fail the check.
    uLongf length = text.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length, bytes.data(), bytes.size()), Z_OK);
    text.resize(length);
    return text;
}

std::string hexBytes(const std::vector<unsigned char>& bytes) {
    std::string text;
    // Two digits, a space and the terminating zero.
    char part[4];
    for (unsigned char b : bytes) {
        std::snprintf(part, sizeof part, "%02x ", b);
        text += part;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// One set of records with the expected result after each stage: hex text, zlib bytes, base64
// string.
struct EncodingExample {
    std::vector<FPCode> codes;
    std::string codeText;
    std::string zlibBytes;
    std::string codeString;
};

TEST(CodeGeneratorEncoding, WorkedExamples) {
    // In the second example the frames 0, 10 and 300 become 00000, 0000a and 0012c, followed by
    // the codes 12345, abcde and 00042.
    const std::vector<EncodingExample> examples = {
        {{{0, 74565}, {0, 703710}, {0, 66}},
         "00000000000000012345abcde00042",
         "78 9c 33 30 40 01 86 46 c6 26 a6 89 49 c9 29 a9 40 8e 89 11 00 5f ff 06 b5",
         "eJwzMEABhkbGJqaJSckpqUCOiREAX_8GtQ=="},
        {{{0, 74565}, {10, 703710}, {300, 66}},
         "000000000a0012c12345abcde00042",
         "78 9c 33 30 80 82 44 03 03 43 a3 64 43 23 63 13 d3 c4 a4 e4 94 54 a0 90 89 11 00 67 68 07 1c",
         "eJwzMICCRAMDQ6NkQyNjE9PEpOSUVKCQiREAZ2gHHA=="},
    };
    for (const EncodingExample& example : examples) {
        const std::string codeString = CodeGenerator::EncodeCodes(example.codes);
        // This compares exact deflate output, so a zlib that compresses differently fails here
        // even though the text would still inflate correctly.
        EXPECT_EQ(codeString, example.codeString);
        EXPECT_EQ(CodeGenerator::Compress(example.codeText), example.codeString);
        const std::vector<unsigned char> zlib = base64UrlDecode(codeString);
        EXPECT_EQ(hexBytes(zlib), example.zlibBytes);
        EXPECT_EQ(inflate(zlib), example.codeText);
    }
    // The standard alphabet differs only where the URL-safe one has "-" and "_".
    const std::vector<unsigned char> zlib = base64UrlDecode("eJwzMEABhkbGJqaJSckpqUCOiREAX_8GtQ==");
    // Only the "_" after "REAX" changes, to "/"; the padding is the same in both alphabets.
    EXPECT_EQ(Base64Encode(zlib.data(), static_cast<unsigned int>(zlib.size()), false),
              "eJwzMEABhkbGJqaJSckpqUCOiREAX/8GtQ==");
}

TEST(CodeGeneratorEncoding, FewerThanThreeRecordsGiveTheEmptyString) {
    EXPECT_EQ(CodeGenerator::EncodeCodes({}), "");
    EXPECT_EQ(CodeGenerator::EncodeCodes({{1, 2}}), "");
    EXPECT_EQ(CodeGenerator::EncodeCodes({{1, 2}, {3, 4}}), "");
}

TEST(CodeGeneratorEncoding, WideTimesKeepAllDigitsAndOrderIsKept) {
    // 0x100000 needs six digits and must not be cut to five. The two records at frame 5 keep their
    // order, so fffff stays ahead of 00000.
    const std::string codeString = CodeGenerator::EncodeCodes({{0x100000, 1}, {5, 0xfffff}, {5, 0}});
    EXPECT_EQ(inflate(base64UrlDecode(codeString)), "100000000050000500001fffff00000");
}

TEST(CodeGenerator, SizeLimitIsCheckedBeforeAnyWork) {
    try {
        // The pointer is never read: the count alone is refused.
        CodeGenerator generator(nullptr, CodeGenerator::kMaxSamples + 1, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File was too big\n");
    }
}

TEST(CodeGenerator, ExactlyTheLimitPasses) {
    // The limit itself is allowed, as the constructor refuses only larger counts. The buffer takes
    // about 268 MB, so this test needs that much memory and more for the stages.
    const std::vector<float> silence(CodeGenerator::kMaxSamples, 0.0f);
    const CodeGenerator generator(silence.data(), CodeGenerator::kMaxSamples, 0);
    EXPECT_EQ(generator.getNumCodes(), 0);
    EXPECT_EQ(generator.getCodeString(), "");
}

TEST(CodeGenerator, ShortInputsFailAsDocumented) {
    const std::vector<float> samples = test::noise(200);
    // 134 is the largest count refused as an invalid argument.
    for (unsigned int count : {0u, 1u, 127u, 134u}) {
        EXPECT_THROW(CodeGenerator(samples.data(), count, 0), std::invalid_argument) << count;
    }
    // From 135 to 158 samples there are one to three subband frames, too few for the matrix work;
    // 159 is the first count that passes, though it gives no codes.
    for (unsigned int count : {135u, 142u, 143u, 158u}) {
        EXPECT_THROW(CodeGenerator(samples.data(), count, 0), boost::numeric::ublas::bad_size) << count;
    }
    const CodeGenerator generator(samples.data(), 159, 0);
    EXPECT_EQ(generator.getNumCodes(), 0);
}

TEST(CodeGenerator, MusicGivesGroupsOfSixDeterministicallyAndLeavesTheInputAlone) {
    const std::vector<float> samples = test::music(20.0);
    // Copied before the runs, so that the comparison below would reveal a stage writing into the
    // caller's buffer.
    const std::vector<float> copy = samples;
    const CodeGenerator first(samples.data(), static_cast<unsigned int>(samples.size()), 0);
    const CodeGenerator second(samples.data(), static_cast<unsigned int>(samples.size()), 0);
    EXPECT_GT(first.getNumCodes(), 100);
    // Codes come in sixes, so a count that is no multiple of six means that part of a group was
    // lost.
    EXPECT_EQ(first.getNumCodes() % 6, 0);
    EXPECT_EQ(first.getCodeString(), second.getCodeString());
    EXPECT_EQ(samples, copy);
    const std::string text = inflate(base64UrlDecode(first.getCodeString()));
    // Ten characters per record also shows that no frame or code here went beyond five digits.
    EXPECT_EQ(text.size(), 10u * static_cast<size_t>(first.getNumCodes()));
}

TEST(CodeGenerator, SilenceGivesNoCodes) {
    // Five seconds at 11025 Hz, far above the short-input limits, so the empty result comes from
    // the silence and not from the length.
    const std::vector<float> silence(11025 * 5, 0.0f);
    const CodeGenerator generator(silence.data(), static_cast<unsigned int>(silence.size()), 0);
    EXPECT_EQ(generator.getNumCodes(), 0);
    EXPECT_EQ(generator.getCodeString(), "");
}

}  // namespace
}  // namespace kestrel
