// Readiness notice to a service manager (systemd's Type=notify), without
// libsystemd: one datagram "READY=1\nSTATUS=<status>\nMAINPID=<pid>" to the
// unix socket named by $NOTIFY_SOCKET (a path, or an abstract name written
// with a leading '@').
//
//   tool::notifyReady(kTool, "serving " + instance);   // once published
//
// Without $NOTIFY_SOCKET it does nothing and returns true, so a tool calls it
// unconditionally. It leaves the environment as it is: the runtime's threads
// read it at any time, and changing it under them is not safe. A socket that
// cannot be reached is logged on standard error and returns false; the tool
// goes on serving either way.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <android/binder_auto_utils.h>

namespace tool {

inline bool notifyReady(const char* toolName, const std::string& status) {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr || env[0] == '\0') return true;
    const std::string path = env;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "%s: NOTIFY_SOCKET \"%s\" is neither a socket path nor an abstract name\n",
                     toolName, path.c_str());
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract name has no terminator
    const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                   (path[0] == '@' ? 0 : 1));

    const ndk::ScopedFileDescriptor socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const std::string message = "READY=1\nSTATUS=" + status + "\nMAINPID=" +
                                std::to_string(getpid()) + "\n";
    ssize_t sent = -1;
    if (socketFd.get() >= 0) {
        do {
            sent = sendto(socketFd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
        } while (sent < 0 && errno == EINTR);
    }
    if (sent != static_cast<ssize_t>(message.size())) {
        std::fprintf(stderr, "%s: cannot tell NOTIFY_SOCKET \"%s\" that it is ready: %s\n",
                     toolName, path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace tool
