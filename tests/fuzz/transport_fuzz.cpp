// Fuzz target: a real connection (binder_host::Connection) on one end of a
// socketpair, and the input playing the peer on the other end: arbitrary
// bytes, written in chunks that carry descriptors when the input asks (input
// format in fuzz_formats.h).
//
// Our side has a root object (a service or callback of this package, an echo
// object, or none). In caller mode it first calls the peer's root, so the
// input's messages meet a waiting caller: replies, calls nested in the
// caller's transaction (reaching the callback it sent), releases. Then, in
// either mode, the connection reads and serves everything else until the
// peer's end of input closes it.
//
// Every chunk is written before our side reads, and the peer's side is shut
// for writing after the last one, so a read that waits for more always ends:
// the input cannot hang the connection, only the code under test can. What
// our side writes back is drained by a thread so that its writes never block.
// At the end every connection, proxy and descriptor must be gone.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include "fuzz_formats.h"
#include "fuzz_objects.h"
#include "fuzz_support.h"
#include "transport/connection.h"
#include "transport/unique_fd.h"

namespace {

using namespace fuzz;
using namespace fuzz::transport_format;
using binder_host::Connection;
using binder_host::UniqueFd;

// The transport's limits, lowered (before the first connection reads them)
// so that small inputs reach every limit check: messages above 4 KiB and
// more than 8 descriptors per message are refused.
constexpr int kMaxFds = 8;
struct LowerLimits {
    LowerLimits() {
        ::setenv("BINDER_MAX_TRANSACTION_BYTES", "4096", 1);
        ::setenv("BINDER_MAX_FDS", std::to_string(kMaxFds).c_str(), 1);
    }
} gLowerLimits;

// Descriptors one write carries at most: up to twice the limit.
constexpr size_t kMaxFdsPerChunk = 2 * kMaxFds;
// Descriptors opened for one input at most, to keep it fast.
constexpr size_t kMaxFdsPerInput = 512;
// readForTesting rounds after the peer's input is exhausted; a connection
// that needs more than this many is not making progress.
constexpr int kMaxRounds = 1 << 20;

ndk::SpAIBinder makeRoot(Root root) {
    switch (root) {
        case Root::kService:
            return ndk::SharedRefBase::make<FuzzService>()->asBinder();
        case Root::kCallback:
            return ndk::SharedRefBase::make<FuzzCallback>()->asBinder();
        case Root::kEcho:
            return ndk::SpAIBinder(echo::make());
        case Root::kNone:
            break;
    }
    return ndk::SpAIBinder();
}

void growBuffers(int fd) {
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Writes one chunk without blocking; false once the socket is full (the
// rest of the input is then not sent).
bool writeChunk(int fd, const std::vector<uint8_t>& bytes, size_t fdCount) {
    std::vector<UniqueFd> fds;
    for (size_t i = 0; i < fdCount; ++i) {
        UniqueFd null(openNull());
        if (!null.valid()) break;
        fds.push_back(std::move(null));
    }
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        const size_t length = fds.size() * sizeof(int);
        control.assign(CMSG_SPACE(length), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(length);
        for (size_t i = 0; i < fds.size(); ++i) {
            const int number = fds[i].get();
            std::memcpy(CMSG_DATA(cmsg) + i * sizeof(int), &number, sizeof number);
        }
    }
    // Our copies close when `fds` goes; the socket holds its own until read.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size());
}

// Reads and drops everything our side writes, until it closes.
void drain(int fd) {
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

void serveUntilClosed(Connection& connection) {
    int rounds = 0;
    while (connection.readForTesting()) FUZZ_CHECK(++rounds < kMaxRounds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::DescriptorGuard guard;
    fuzz::Input input(data, size);
    const uint8_t mode = input.u8();

    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    UniqueFd ours(pair[0]);
    UniqueFd peer(pair[1]);
    growBuffers(ours.get());
    growBuffers(peer.get());

    // The peer's whole input goes out before our side reads anything.
    size_t fdsSent = 0;
    while (input.left() > 0) {
        size_t fdCount = input.u8() % (kMaxFdsPerChunk + 1);
        const std::vector<uint8_t> chunk = input.take(input.u16());
        if (chunk.empty()) continue;  // a write of no bytes carries no descriptors
        if (fdsSent + fdCount > kMaxFdsPerInput) fdCount = 0;
        fdsSent += fdCount;
        if (!writeChunk(peer.get(), chunk, fdCount)) break;
    }
    ::shutdown(peer.get(), SHUT_WR);
    std::thread drainer(drain, peer.get());

    {
        ndk::SpAIBinder root = makeRoot(static_cast<Root>(mode & kRootMask));
        std::shared_ptr<Connection> connection =
                Connection::create(std::move(ours), root.get(), /*serving=*/false);
        FUZZ_CHECK(connection != nullptr);
        if (mode & kCaller) {
            ndk::SpAIBinder peerRoot(connection->rootProxy());
            std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(peerRoot);
            if (service != nullptr) {
                OptResult result;
                (void)service->registerSessionCallback(ndk::SharedRefBase::make<FuzzCallback>(),
                                                       &result);
            }
        }
        serveUntilClosed(*connection);
        FUZZ_CHECK(!connection->alive());
    }
    // With the connection gone our end is closed, so the drain sees its end.
    drainer.join();
    return 0;
}
