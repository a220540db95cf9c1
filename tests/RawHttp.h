#pragma once
// A bare HTTP/1.1 client over a loopback socket, for tests that need to send exactly
// what they want (over-long or broken request lines, pipelining, many open connections)
// and to see when the server closes.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrel::test {

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class RawHttpConnection {
public:
    // Connects to 127.0.0.1:port from `from` (another loopback address stands for
    // another client); throws std::runtime_error when it cannot.
    explicit RawHttpConnection(uint16_t port, const char* from = "127.0.0.1");
    ~RawHttpConnection();
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    // False when the peer has gone.
    bool send(const std::string& bytes);
    bool sendGet(const std::string& target);
    // The next answer, or nothing on time-out or a closed connection.
    std::optional<RawResponse> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Whether the server closes the connection within `timeout` (reading and discarding).
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    int fd = -1;
    std::string pending;
};

// One GET on a fresh connection.
std::optional<RawResponse> rawGet(uint16_t port, const std::string& target);

}  // namespace kestrel::test
