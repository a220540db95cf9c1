/*
 * Decodes a query's code string in three stages, each taking the whole output of the one before:
 * base64 characters to bytes, zlib bytes to text, hex text to pairs of frame and code. A stage
 * that finds a fault throws BadCodeString, so a caller gets the full list or nothing; failing
 * memory surfaces as std::bad_alloc instead. No state is kept between calls.
 */
#include "service/CodeStringDecoder.h"

#include <zlib.h>

#include <array>
#include <cstdint>

namespace kestrel {
namespace {

constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int8_t kNotInAlphabet = -1;

// Inverts the alphabet at compile time, so decoding a character is one lookup: 'A' gives 0, '-' 62
// and '_' 63. The table covers all 256 byte values and must be indexed through unsigned char,
// since a negative char would fall outside it.
constexpr std::array<int8_t, 256> makeBase64Values() {
    std::array<int8_t, 256> values{};
    for (auto& value : values) value = kNotInAlphabet;
    for (size_t i = 0; i < kUrlSafeAlphabet.size(); ++i) {
        values[static_cast<unsigned char>(kUrlSafeAlphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
}
constexpr std::array<int8_t, 256> kBase64Values = makeBase64Values();

// A character for a message: printable ones as they are, others by their byte value.
std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f) return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string CodeStringDecoder::base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw BadCodeString("code string is not base64: its length " + std::to_string(text.size()) +
                            " is not a multiple of 4");
    }
    size_t padding = 0;
    // Only pads in the last two places are counted. A '=' anywhere else reaches the table lookup
    // and is refused: "====" counts 2 pads and fails at position 0.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int8_t value = kBase64Values[static_cast<unsigned char>(text[i])];
        if (value == kNotInAlphabet) {
            throw BadCodeString("code string is not URL-safe base64: " + describe(text[i]) + " at position " +
                                std::to_string(i));
        }
        // Each character adds six low bits, so four fill 24 bits, which are cut into three bytes
        // from the top. "eJwz" has the values 30, 9, 48 and 51 and yields 0x78 0x9c 0x33.
        group = (group << 6) | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            bytes.push_back(static_cast<char>(group >> 16));
            bytes.push_back(static_cast<char>(group >> 8));
            bytes.push_back(static_cast<char>(group));
            group = 0;
        }
    }
    // The last group of 2 or 3 characters carries 1 or 2 bytes.
    if (padding == 2) {
        bytes.push_back(static_cast<char>(group >> 4));
    } else if (padding == 1) {
        bytes.push_back(static_cast<char>(group >> 10));
        bytes.push_back(static_cast<char>(group >> 2));
    }
    return bytes;
}

std::string CodeStringDecoder::inflate(std::string_view compressed, size_t maxBytes) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
    // Frees the zlib state on every way out, the throws below included; it is set up only once
    // inflateInit has succeeded.
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string text;
    std::array<char, 16384> chunk;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        const int status = ::inflate(&stream, Z_NO_FLUSH);
        const size_t produced = chunk.size() - stream.avail_out;
        // Checked before the append, so text never grows past maxBytes and an oversized stream
        // costs at most one chunk more. Exactly maxBytes is allowed.
        if (text.size() + produced > maxBytes) {
            throw BadCodeString("code string inflates to more than " + std::to_string(maxBytes) +
                                " bytes (a query may hold " + std::to_string(kMaxCodes) + " codes)");
        }
        text.append(chunk.data(), produced);
        if (status == Z_STREAM_END) break;
        if (status == Z_NEED_DICT || status == Z_DATA_ERROR) {
            throw BadCodeString(std::string("code string is not a zlib stream: ") +
                                (stream.msg ? stream.msg : "invalid data"));
        }
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        // When the input is used up before the end of the stream, zlib can make no more progress;
        // without this exit the loop would never end on a truncated stream.
        if (status == Z_BUF_ERROR || (status == Z_OK && stream.avail_in == 0 && produced == 0)) {
            throw BadCodeString("code string is not a zlib stream: it ends before the stream does");
        }
    }
    if (stream.avail_in != 0) throw BadCodeString("code string has bytes after its zlib stream");
    return text;
}

std::vector<FPCode> CodeStringDecoder::parseCodeText(std::string_view text) {
    constexpr size_t kRecordDigits = 2 * kDigitsPerField;
    if (text.size() % kRecordDigits != 0) {
        throw BadCodeString("code text has " + std::to_string(text.size()) + " characters, not a multiple of " +
                            std::to_string(kRecordDigits));
    }
    // Reads five digits, most significant first: "0012c" gives 300. The largest value, 0xfffff,
    // fits the int that a code is cast to.
    auto field = [&text](size_t start) {
        uint32_t value = 0;
        for (size_t i = start; i < start + kDigitsPerField; ++i) {
            const int digit = hexValue(text[i]);
            if (digit < 0) {
                throw BadCodeString("code text holds " + describe(text[i]) + " at position " + std::to_string(i) +
                                    ", not a hexadecimal digit");
            }
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        return value;
    };
    const size_t count = text.size() / kRecordDigits;
    // decode() is stopped earlier, because inflate's default cap of 81920 bytes is just 8192
    // records of 10 digits; this check serves direct calls.
    if (count > kMaxCodes) {
        throw BadCodeString("code string holds " + std::to_string(count) + " codes, more than the " +
                            std::to_string(kMaxCodes) + " a query may hold");
    }
    std::vector<FPCode> codes;
    codes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t frame = field(i * kDigitsPerField);
        // Frame and code of one record lie count fields apart: of 3 records, record 1 has its
        // frame at digits 5 to 9 and its code at digits 20 to 24.
        const uint32_t code = field((count + i) * kDigitsPerField);
        codes.emplace_back(frame, static_cast<int>(code));
    }
    return codes;
}

std::vector<FPCode> CodeStringDecoder::decode(std::string_view codeString) {
    // Without this, inflate would refuse the empty string as a truncated stream.
    if (codeString.empty()) return {};
    return parseCodeText(inflate(base64Decode(codeString)));
}

}  // namespace kestrel
