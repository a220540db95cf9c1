// The readiness messages through a real datagram socket, as the service manager reads them.
#include "platform/ServiceNotifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/Fixtures.h"
#include "tests/NotifySocket.h"

namespace kestrel {
namespace {

// Sets the variable for one scope and removes it even when a failed ASSERT leaves the test early.
// It must exist before the ServiceNotifier is made, as the constructor reads the variable.
class ScopedNotifySocket {
public:
    explicit ScopedNotifySocket(const std::string& value) { ::setenv("NOTIFY_SOCKET", value.c_str(), 1); }
    ~ScopedNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(ServiceNotifier, SendsEachStateToAPathOrAnAbstractSocket) {
    test::TempDir dir;
    // The process id keeps test runs side by side from sharing an abstract name, which no
    // temporary folder separates.
    const std::string names[] = {(dir.path() / "notify").string(), "@kestrel-notify-test-" + std::to_string(::getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        test::NotifySocket manager(name);
        ASSERT_TRUE(manager.ok());
        ScopedNotifySocket variable(name);
        ServiceNotifier notifier;
        ASSERT_TRUE(notifier.enabled());
        notifier.ready("listening on 127.0.0.1:8080");
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=listening on 127.0.0.1:8080");
        notifier.reloading();
        // Only the start is compared, which leaves the status wording free to change; a missing
        // message becomes "" and fails.
        EXPECT_EQ(manager.receive().value_or("").rfind("RELOADING=1\n", 0), 0u);
        notifier.reloaded("2 keys");
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=2 keys");
        notifier.stopping();
        EXPECT_EQ(manager.receive().value_or("").rfind("STOPPING=1\n", 0), 0u);
    }
}

TEST(ServiceNotifier, DoesNothingWithoutAUsableSocket) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(ServiceNotifier().enabled());
    EXPECT_FALSE(ServiceNotifier().send("READY=1"));
    // The empty and the relative value fail on their first character, the path of 201 characters
    // on its length.
    for (const std::string& value : std::vector<std::string>{"", "relative/path", "/" + std::string(200, 'x')}) {
        ScopedNotifySocket variable(value);
        EXPECT_FALSE(ServiceNotifier().enabled()) << value;
    }
    // A socket that is named but gone: the call fails without harm.
    test::TempDir dir;
    ScopedNotifySocket variable((dir.path() / "gone").string());
    // The constructor does not look for the socket, so this notifier is enabled; it is sendto that
    // fails, and send() returns false.
    EXPECT_FALSE(ServiceNotifier().send("READY=1"));
}

}  // namespace
}  // namespace kestrel
