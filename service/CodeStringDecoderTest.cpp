/*
 * Checks the decoder from both sides: well-formed strings must come back as the right codes, and
 * damaged ones must be refused with a fitting message. zlibBytes and base64 build the two outer
 * layers separately, so a test can break one and keep the other intact, while encodeText goes
 * through the generator and leaves only the code text to choose. The last test covers the cap on
 * inflated size.
 */
#include "service/CodeStringDecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "codegen/CodeGenerator.h"

namespace kestrel {
namespace {

// zlib stream of `text`, URL-safe base64 as a client sends it.
std::string encodeText(const std::string& text) { return CodeGenerator::Compress(text); }

std::string zlibBytes(const std::string& text) {
    // compress reads the buffer's capacity from size and writes the real length back. The string
    // starts at the worst case and is then cut; uncut, its zero bytes would count as data after
    // the stream.
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

std::string base64(const std::string& bytes) {
    // The generator's encoder wants a text to compress; make base64 of raw bytes by hand.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap around for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t g = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(g >> shift) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest) {
        // One leftover byte gives two characters and "==", two give three characters and "=", with
        // the missing low bits zero: the single byte 0xff becomes "_w==".
        uint32_t g = uint8_t(bytes[i]) << 16;
        if (rest == 2) g |= uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[(g >> 18) & 63];
        out += kAlphabet[(g >> 12) & 63];
        out += rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(CodeStringDecoder, ReadsTheWorkedExamplesOfTheFormat) {
    // The codes are 12345, abcde and 00042 in hex, hence the decimal 74565, 703710 and 66.
    auto codes = CodeStringDecoder::decode("eJwzMEABhkbGJqaJSckpqUCOiREAX_8GtQ==");
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0].frame, 0u);
    EXPECT_EQ(codes[0].code, 74565);
    EXPECT_EQ(codes[1].code, 703710);
    EXPECT_EQ(codes[2].code, 66);

    // Times that differ show that the first half of the text is read as times: 0000a is 10 and
    // 0012c is 300.
    codes = CodeStringDecoder::decode("eJwzMICCRAMDQ6NkQyNjE9PEpOSUVKCQiREAZ2gHHA==");
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[1].frame, 10u);
    EXPECT_EQ(codes[2].frame, 300u);
    EXPECT_EQ(codes[2].code, 66);
}

TEST(CodeStringDecoder, RoundTripsWhatTheGeneratorEncodesInOrder) {
    // The fixed seed gives the same codes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (size_t count : {3u, 4u, 5u, 600u, 5000u}) {  // every base64 padding, and a big one
        std::vector<FPCode> codes;
        // Both values stay below 0x100000, since a field of five hex digits carries no more.
        for (size_t i = 0; i < count; ++i) {
            // Equal and falling times too: order is kept, nothing is sorted.
            codes.emplace_back(random() % 0x100000, static_cast<int>(random() % 0x100000));
        }
        const auto decoded = CodeStringDecoder::decode(CodeGenerator::EncodeCodes(codes));
        ASSERT_EQ(decoded.size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(decoded[i].frame, codes[i].frame) << i;
            EXPECT_EQ(decoded[i].code, codes[i].code) << i;
        }
    }
}

TEST(CodeStringDecoder, EmptyStringsMeanNoCodes) {
    EXPECT_TRUE(CodeStringDecoder::decode("").empty());
    // Unlike the empty string, which decode answers before any layer, this is a real stream of
    // zero characters that passes through all three.
    EXPECT_TRUE(CodeStringDecoder::decode(base64(zlibBytes(""))).empty());
}

TEST(CodeStringDecoder, AcceptsUpperCaseHexDigits) {
    // The two literals are the halves of one text: the times 000A0, 0000b and 00001, then the
    // codes ABCDE, fffff and 00042.
    const auto codes = CodeStringDecoder::decode(encodeText("000A00000b00001" "ABCDEfffff00042"));
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0].frame, 0xa0u);
    EXPECT_EQ(codes[0].code, 0xabcde);
    EXPECT_EQ(codes[1].code, 0xfffff);
}

TEST(CodeStringDecoder, RejectsEveryBrokenLayerWithAMessage) {
    // Each case carries a piece of the expected message, because a string could be refused by the
    // wrong layer and still throw. The last two cases both inflate to 81930 characters, ten over
    // the cap, so inflate refuses them before any codes are counted.
    const std::string valid = encodeText("00000000000000012345abcde00042");
    const struct {
        const char* name;
        std::string codeString;
        const char* messagePart;
    } cases[] = {
        {"standard alphabet", "eJwzMEABhkbGJqaJSckpqUCOiREAX/8GtQ==", "'/'"},
        {"plus sign", "eJwzMEABhkbGJqaJSckpqUCOiREAX+8GtQ==", "'+'"},
        {"length not a multiple of 4", valid.substr(0, valid.size() - 1), "multiple of 4"},
        {"pad in the middle", "eJw=MEABhkbGJqaJSckpqUCOiREAX_8GtQ==", "'='"},
        {"only pads", "====", "'='"},
        {"three pads", "eJw===", "multiple of 4"},
        {"space", "eJwz MEA", "0x20"},
        {"control byte", std::string("eJwz\x01MEA", 8), "0x01"},
        {"high byte", "eJw\xc3\xa9MEA", "0xc3"},
        {"not zlib", base64("hello, world"), "not a zlib stream"},
        {"raw deflate without the zlib header", base64(zlibBytes("0000000000").substr(2)), "not a zlib stream"},
        {"truncated zlib", base64(zlibBytes("00000000000000012345abcde00042").substr(0, 12)), "ends before"},
        {"bytes after the stream", base64(zlibBytes("0000000000") + "xyz"), "after its zlib stream"},
        {"length no multiple of 10", encodeText("000000000000000"), "multiple of 10"},
        {"non-hex character", encodeText("00000000000000012345abcdeg0042"), "'g'"},
        {"sign in a field", encodeText("-000000000"), "'-'"},
        {"inflates past the cap", base64(zlibBytes(std::string(CodeStringDecoder::kMaxInflatedBytes + 10, '0'))),
         "more than"},
        {"more codes than a query holds", encodeText(std::string(10 * (CodeStringDecoder::kMaxCodes + 1), '0')),
         "a query may hold 8192 codes"},
    };
    // An accepted string is recorded as a failure without leaving the loop, so one run reports
    // every case that goes wrong.
    for (const auto& c : cases) {
        try {
            CodeStringDecoder::decode(c.codeString);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const BadCodeString& error) {
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST(CodeStringDecoder, StopsInflatingAtTheCapWithoutHoldingTheWholeBomb) {
    // 64 MiB of zeros compress to about 64 KB; decoding must give up at the cap.
    z_stream stream{};
    ASSERT_EQ(deflateInit(&stream, 9), Z_OK);
    // One block of 1 MiB is fed 64 times, so the test never holds the 64 MiB itself.
    std::string zeros(1 << 20, '0');
    std::string compressed;
    std::string chunk(1 << 16, '\0');
    for (int i = 0; i < 64; ++i) {
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(zeros.size());
        const int flush = i == 63 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer may mean that deflate has more to give, so it is called again until
        // it leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, flush);
            compressed.append(chunk.data(), chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    EXPECT_THROW(CodeStringDecoder::decode(base64(compressed)), BadCodeString);
    // Exactly at the cap is still fine.
    EXPECT_EQ(CodeStringDecoder::inflate(zlibBytes(std::string(1000, '0')), 1000).size(), 1000u);
    // One byte past the limit must throw, which with the line above fixes the boundary on both
    // sides.
    EXPECT_THROW(CodeStringDecoder::inflate(zlibBytes(std::string(1001, '0')), 1000), BadCodeString);
}

}  // namespace
}  // namespace kestrel
