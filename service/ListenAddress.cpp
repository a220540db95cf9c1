/*
 * Turns the text of a listen address into a host literal and a port, refusing bad input by
 * exception, and writes it back in a form that parse accepts.
 */
#include "service/ListenAddress.h"

#include <arpa/inet.h>

#include <cctype>

namespace kestrel {

ListenAddress ListenAddress::parse(const std::string& text) {
    auto bad = [&text](const std::string& why) {
        return std::invalid_argument("bad listen address \"" + text + "\": " + why +
                                     " (expected HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080)");
    };
    // The last colon, as IPv6 has colons of its own: "[::1]:8080" splits into "[::1]" and "8080".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw bad("no port");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // At most five digits keep the number at 99999 or less, so stoul below cannot throw
    // out_of_range.
    if (port.empty() || port.size() > 5) throw bad("the port must be a number from 0 to 65535");
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) throw bad("the port must be a number from 0 to 65535");
    }
    const unsigned long number = std::stoul(port);
    if (number > 65535) throw bad("the port must be a number from 0 to 65535");

    ListenAddress address;
    address.port = static_cast<uint16_t>(number);
    unsigned char buffer[16];
    // No name is looked up: this one always becomes the IPv4 loopback address.
    if (host == "localhost") {
        address.host = "127.0.0.1";
    } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), buffer) != 1) throw bad("\"" + host + "\" is no IPv6 address");
        address.host = host;
    } else if (inet_pton(AF_INET, host.c_str(), buffer) == 1) {
        address.host = host;
    } else {
        throw bad(host.empty() ? "no host" : "\"" + host + "\" is no IP address");
    }
    return address;
}

std::string ListenAddress::text() const {
    // Only an IPv6 literal holds a colon, and without brackets parse would refuse it.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace kestrel
