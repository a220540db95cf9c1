#pragma once
// Tells the service manager how a system service is doing (ready, reloading, stopping)
// through the datagram socket it names in NOTIFY_SOCKET. Without that variable, as when
// started by hand, every call does nothing.
#include <string>

namespace kestrel {

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET once: a path, or "@name" for the abstract namespace.
    ServiceNotifier();

    bool enabled() const { return !socketName.empty(); }
    void ready(const std::string& status);      // READY=1, after the service listens
    void reloading();                           // RELOADING=1, before settings are reread
    void reloaded(const std::string& status);   // READY=1 again, after they were
    void stopping();                            // STOPPING=1

    // Sends `message` ("KEY=value" lines); false when it could not be sent.
    bool send(const std::string& message) const;

private:
    std::string socketName;
};

}  // namespace kestrel
