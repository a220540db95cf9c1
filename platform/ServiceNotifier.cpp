/*
 * Sends state messages as single datagrams to the socket named in the environment. The constructor
 * checks the name once, and send() relies on that check; the state methods ignore its result, so a
 * failed message is logged and the service goes on.
 */
#include "platform/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"

namespace kestrel {

ServiceNotifier::ServiceNotifier() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    // Any other name, an empty one included, leaves socketName empty and the notifier disabled.
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    // The limit leaves room for the closing zero and keeps the memcpy in send() within sun_path.
    if (std::strlen(name) >= sizeof(sockaddr_un::sun_path)) {
        Log::line("NOTIFY_SOCKET is too long; the service manager is not told when the service is ready");
        return;
    }
    socketName = name;
}

bool ServiceNotifier::send(const std::string& message) const {
    if (!enabled()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
    // An abstract name is as long as the given length says, zeros included, so passing the whole
    // structure's size would address a different socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent;
    do {
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        length);
    } while (sent < 0 && errno == EINTR);
    // Saved at once, because close() may change errno.
    const int error = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(message.size())) {
        Log::line("cannot notify the service manager: %s", std::strerror(error));
        return false;
    }
    return true;
}

void ServiceNotifier::ready(const std::string& status) { send("READY=1\nSTATUS=" + status); }

void ServiceNotifier::reloading() { send("RELOADING=1\nSTATUS=reloading the key file"); }

void ServiceNotifier::reloaded(const std::string& status) { send("READY=1\nSTATUS=" + status); }

void ServiceNotifier::stopping() { send("STOPPING=1\nSTATUS=stopping"); }

}  // namespace kestrel
