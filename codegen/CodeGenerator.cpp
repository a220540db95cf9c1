/*
 * Turns PCM into the code string and the number of codes. The constructor runs the stages in a
 * fixed order: whitening, a copy into an input buffer, subband analysis, then the fingerprint,
 * each computed before the next reads it. EncodeCodes writes the records as hex text, and Compress
 * deflates that and encodes it as base64.
 */
#include "codegen/CodeGenerator.h"

#include <zlib.h>

#include <memory>
#include <stdexcept>

#include "codegen/AudioBufferInput.h"
#include "codegen/Base64Encode.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/Whitening.h"

namespace kestrel {

namespace {

// Lowercase hexadecimal, at least five digits filled with "0"; longer values keep all
// their digits.
void appendHex(std::string& text, unsigned int value) {
    static const char kDigits[] = "0123456789abcdef";
    // Eight digits hold any 32-bit value. They are stored lowest first and appended in reverse: 66
    // gives "2", "4" and ends up as "00042".
    char digits[8];
    int count = 0;
    // The test comes last so that 0 still yields one digit.
    do {
        digits[count++] = kDigits[value & 0xfu];
        value >>= 4;
    } while (value != 0);
    for (int pad = count; pad < 5; ++pad) text += '0';
    while (count > 0) text += digits[--count];
}

}  // namespace

CodeGenerator::CodeGenerator(const float* pcm, unsigned int numSamples, int startOffset) : _NumCodes(0) {
    if (numSamples > kMaxSamples) throw std::runtime_error("File was too big\n");

    // Each stage is released before the one it borrows from, also when a stage throws.
    auto whitening = std::make_unique<Whitening>(pcm, static_cast<int>(numSamples));
    whitening->Compute();
    auto input = std::make_unique<AudioBufferInput>();
    input->LoadBuffer(whitening->getWhitenedSamples(), static_cast<unsigned int>(whitening->getNumSamples()));
    auto analysis = std::make_unique<SubbandAnalysis>(input.get());
    analysis->Compute();
    auto fingerprint = std::make_unique<Fingerprint>(analysis.get(), startOffset);
    fingerprint->Compute();

    _CodeString = EncodeCodes(fingerprint->getCodes());
    // The count is kept even where the string is empty: two records give 2 and "".
    _NumCodes = static_cast<int>(fingerprint->getCodes().size());

    fingerprint.reset();
    analysis.reset();
    whitening.reset();
    input.reset();
}

std::string CodeGenerator::EncodeCodes(std::vector<FPCode> codes) {
    if (codes.size() < 3) return "";
    std::string text;
    // Five digits for the frame and five for the code, unless a value needs more.
    text.reserve(codes.size() * 10);
    // All frames come before all codes, in record order, so a reader splits the text in the middle
    // when each value has five digits.
    for (const FPCode& record : codes) appendHex(text, record.frame);
    for (const FPCode& record : codes) appendHex(text, static_cast<unsigned int>(record.code));
    return Compress(text);
}

std::string CodeGenerator::Compress(const std::string& text) {
    // Twice the text leaves room for zlib's header, checksum and block overhead: three records
    // make at least 30 characters and so 60 bytes. One Z_FINISH call can then write the whole
    // stream.
    const size_t capacity = 2 * text.size();
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
    // zlib's field is not const, but deflate does not write to its input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(capacity);
    deflate(&stream, Z_FINISH);
    const unsigned int compressed = static_cast<unsigned int>(stream.total_out);
    deflateEnd(&stream);
    return Base64Encode(buffer.get(), compressed, true);
}

}  // namespace kestrel
