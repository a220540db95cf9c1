#pragma once
// Where the service listens: "HOST:PORT" with an IPv4 address, an IPv6 address in
// brackets ("[::1]:8080") or "localhost", and a port from 0 (any free one) to 65535.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrel {

struct ListenAddress {
    static constexpr const char* kDefault = "127.0.0.1:8080";

    std::string host;  // an address literal, without brackets
    uint16_t port = 0;

    // Throws std::invalid_argument with a message for the user.
    static ListenAddress parse(const std::string& text);
    // "127.0.0.1:8080", "[::1]:8080"
    std::string text() const;
};

}  // namespace kestrel
