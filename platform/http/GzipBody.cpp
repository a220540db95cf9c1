/*
 * Inflates a body in 64 KiB steps through one zlib stream, until the input is used up, the cap is
 * passed or zlib reports an error.
 */
#include "platform/http/GzipBody.h"

#include <zlib.h>

namespace kestrel {

std::optional<std::string> inflateGzipBody(const std::string& compressed, size_t maxBytes, std::string& problem) {
    z_stream stream{};
    // 15 is the largest window; the added 32 makes zlib tell gzip from zlib by the header.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {
        problem = "could not start inflating the answer";
        return std::nullopt;
    }
    std::string output;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    char buffer[65536];
    int result = Z_OK;
    while (true) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        output.append(buffer, sizeof buffer - stream.avail_out);
        if (output.size() > maxBytes) {
            problem = "the inflated answer is larger than " + std::to_string(maxBytes) + " bytes";
            break;
        }
        if (result == Z_STREAM_END) {
            // Input left after a stream's end is taken as the next member; the reset keeps next_in
            // and avail_in.
            if (stream.avail_in == 0) break;
            inflateReset(&stream);
            continue;
        }
        if (result != Z_OK) {
            // Input that ends too early, or is empty, leaves inflate unable to progress:
            // Z_BUF_ERROR.
            problem = result == Z_BUF_ERROR ? "the compressed answer is cut short" : "the compressed answer is damaged";
            break;
        }
    }
    inflateEnd(&stream);
    if (!problem.empty()) return std::nullopt;
    return output;
}

}  // namespace kestrel
