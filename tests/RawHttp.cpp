/*
 * Speaks HTTP/1.1 by hand over one blocking loopback socket. Bytes go out unchanged, and answers
 * are cut out of `pending`, which carries whatever arrived beyond one answer over to the next
 * read, so pipelined answers come back one at a time. Waiting is done with poll against a deadline
 * fixed at the start of the call, so a slow trickle of bytes cannot extend it.
 */
#include "tests/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrel::test {

// Binding to `from` with port 0 sets the client address the server sees and leaves the port to the
// kernel. When the constructor throws, the destructor does not run, so each failure path closes
// the socket itself.
RawHttpConnection::RawHttpConnection(uint16_t port, const char* from) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (fd >= 0 && (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot connect from ") + from);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Taken before close, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
}

RawHttpConnection::~RawHttpConnection() {
    if (fd >= 0) ::close(fd);
}

// The kernel may accept only part of the data, so the loop continues from `done`. True means the
// bytes were handed to the kernel, not that the server has read them.
bool RawHttpConnection::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end
        // the test program.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool RawHttpConnection::sendGet(const std::string& target) {
    return send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

namespace {
// Appends what arrives within the deadline; false on time-out or end of stream.
bool receiveMore(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    // Less than a whole millisecond left counts as expired. A failed poll ends the wait just like
    // a time-out.
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    into.append(chunk, static_cast<size_t>(got));
    return true;
}
}  // namespace

std::optional<RawResponse> RawHttpConnection::read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t headerEnd;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        // Nothing is erased until an answer is complete, so after a time-out a later read can
        // carry on with the bytes received so far.
        if (!receiveMore(fd, pending, deadline)) return std::nullopt;
    }
    RawResponse response;
    const std::string head = pending.substr(0, headerEnd);
    // Twelve characters are the fixed prefix of nine plus a three-digit status: "HTTP/1.1 200"
    // yields 200.
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 12) return std::nullopt;
    response.status = std::stoi(head.substr(9, 3));
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string::npos) {
        lineStart += 2;
        const size_t lineEnd = head.find("\r\n", lineStart);
        // `head` ends before the blank line, so the last header has no line break after it;
        // lineEnd is then npos, substr runs to the end and the loop stops.
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        lineStart = lineEnd;
    }
    // Only Content-Length delimits the body, and without it the body is empty. With headerEnd at
    // 40 and a length of 5, the body starts at 44 and 49 bytes must be present.
    const size_t length = response.headers.count("content-length") ? std::stoul(response.headers["content-length"]) : 0;
    const size_t bodyStart = headerEnd + 4;
    while (pending.size() < bodyStart + length) {
        if (!receiveMore(fd, pending, deadline)) return std::nullopt;
    }
    response.body = pending.substr(bodyStart, length);
    pending.erase(0, bodyStart + length);
    return response;
}

// Data received here is thrown away and not added to `pending`, so a later read will not find it.
bool RawHttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // An orderly close gives 0 and a reset gives an error; both count as closed.
        if (got <= 0) return true;
    }
}

// The connection lasts for this call only. Failure to connect throws, while a missing answer
// returns nothing.
std::optional<RawResponse> rawGet(uint16_t port, const std::string& target) {
    RawHttpConnection connection(port);
    if (!connection.sendGet(target)) return std::nullopt;
    return connection.read();
}

}  // namespace kestrel::test
