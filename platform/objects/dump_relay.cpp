#include "objects/dump_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include <android/binder_auto_utils.h>

#include "base/sigpipe.h"

namespace binder_host {
namespace {

// How often the relay asks whether the caller is still connected while it
// waits for the hook's output or for room in the caller's descriptor.
constexpr int kCheckMs = 100;

// Waits up to kCheckMs for `events` on `fd`; the events that came (0: none,
// or an interrupted wait).
short waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, kCheckMs) > 0 ? p.revents : 0;
}

// Copies `pipe` (non-blocking) to `callerFd` until the pipe ends, the
// caller's descriptor fails, or the caller is no longer connected.
void relay(int pipe, int callerFd, const std::function<bool()>& callerConnected) {
    blockSigpipeOnThisThread();
    char buffer[PIPE_BUF];
    for (;;) {
        const ssize_t got = ::read(pipe, buffer, sizeof buffer);
        if (got == 0) return;  // the hook returned and everything went on
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR) return;
            if (waitFor(pipe, POLLIN) == 0 && !callerConnected()) return;
            continue;
        }
        // At most PIPE_BUF bytes once poll reports room: such a write into
        // a pipe does not wait.
        for (ssize_t done = 0; done < got;) {
            const short ready = waitFor(callerFd, POLLOUT);
            if ((ready & (POLLERR | POLLNVAL)) != 0) return;
            if ((ready & POLLOUT) == 0) {
                if (!callerConnected()) return;
                continue;
            }
            const ssize_t n = ::write(callerFd, buffer + done, static_cast<size_t>(got - done));
            if (n < 0 && errno != EINTR && errno != EAGAIN) return;
            if (n > 0) done += n;
        }
    }
}

}  // namespace

binder_status_t relayDump(int callerFd, const std::function<bool()>& callerConnected,
                          const std::function<binder_status_t(int fd)>& hook) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return hook(callerFd);
    ndk::ScopedFileDescriptor readEnd(ends[0]);
    ndk::ScopedFileDescriptor writeEnd(ends[1]);
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    std::thread relayThread;
    try {
        relayThread = std::thread([&readEnd, callerFd, &callerConnected] {
            relay(readEnd.get(), callerFd, callerConnected);
            // The hook's writes from now on fail with EPIPE.
            readEnd.set(-1);
        });
    } catch (const std::exception&) {
        return hook(callerFd);
    }
    const binder_status_t status = hook(writeEnd.get());
    writeEnd.set(-1);  // the relay passes on what is left, then ends
    relayThread.join();
    return status;
}

}  // namespace binder_host
