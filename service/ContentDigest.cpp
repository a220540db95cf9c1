/*
 * Computes SHA-256 through OpenSSL and returns it as 64 hex digits. ofFile feeds the file in
 * pieces of 64 KiB and ofBytes hands over its string at once; both go through Sha256, so equal
 * content gives equal digests either way.
 */
#include "service/ContentDigest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kestrel {
namespace {

class Sha256 {
public:
    Sha256() : context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void update(const void* data, size_t size) {
        if (EVP_DigestUpdate(context.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
    }
    // Finishes the digest, so it may be called once per object, with no update after it.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 failed");
        static const char* const kDigits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text.push_back(kDigits[digest[i] >> 4]);
            text.push_back(kDigits[digest[i] & 15]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context;
};

}  // namespace

std::string ContentDigest::ofFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    Sha256 sha;
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and sets eof and fail, yet gcount still tells what
    // arrived: 100,000 bytes come as 65,536 and then 34,464. Hence only bad() counts as an error
    // afterwards.
    while (stream) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (stream.gcount() > 0) sha.update(buffer.data(), static_cast<size_t>(stream.gcount()));
    }
    if (stream.bad()) throw std::runtime_error("cannot read " + path.string());
    return sha.hex();
}

std::string ContentDigest::ofBytes(const std::string& bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex();
}

}  // namespace kestrel
