/*
 * Table-driven checks of ListenAddress: accepted texts are parsed and written out again, and
 * refused ones must throw with a message that gives the reason and quotes the input.
 */
#include "service/ListenAddress.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(ListenAddress, ReadsHostAndPort) {
    const struct {
        const char* text;
        const char* host;
        uint16_t port;
        const char* shown;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
        {"localhost:0", "127.0.0.1", 0, "127.0.0.1:0"},
        {"0.0.0.0:65535", "0.0.0.0", 65535, "0.0.0.0:65535"},
        {"[::1]:8080", "::1", 8080, "[::1]:8080"},
    };
    for (const auto& c : cases) {
        const auto address = ListenAddress::parse(c.text);
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
        EXPECT_EQ(address.text(), c.shown) << c.text;
    }
}

TEST(ListenAddress, RefusesWhatItCannotListenOnWithAMessage) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"8080", "no port"},           {"127.0.0.1", "no port"},       {"127.0.0.1:", "0 to 65535"},
        {"127.0.0.1:65536", "0 to 65535"}, {"127.0.0.1:-1", "0 to 65535"}, {"127.0.0.1:80a", "0 to 65535"},
        {"127.0.0.1:123456", "0 to 65535"}, {":8080", "no host"},        {"example.org:80", "no IP address"},
        {"256.1.1.1:80", "no IP address"},  {"::1:8080", "no IP address"}, {"[::g]:80", "no IPv6 address"},
    };
    for (const auto& c : cases) {
        try {
            ListenAddress::parse(c.text);
            // Reached only when parse returned; an exception of another type is not caught here
            // and fails the test too.
            ADD_FAILURE() << c.text << " accepted";
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << ": " << message;
            EXPECT_NE(message.find(c.text), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace kestrel
