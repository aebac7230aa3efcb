// Fuzz target: a real session (binder_host::Session) whose peer is played
// by the input: arbitrary bytes written in chunks, each on one of the
// session's sockets (its primary, a call socket the peer opened to it, or
// its own call socket) and carrying descriptors when the input asks (input
// format in fuzz_formats.h).
//
// Our side has a root object (a service or callback of this package, an echo
// object, or none). The peer first offers our side a call socket over the
// primary, as a real peer does. In caller mode our side first calls the
// peer's root on its own call socket, so the input's messages meet a waiting
// caller: replies, calls nested in the caller's transaction (reaching the
// callback it sent), releases. Then, in either mode, the session serves the
// primary and the offered socket on this thread until one ends.
//
// Every chunk is written before our side reads, and the peer's call sockets
// are shut for writing after the last one, so a read that waits for more
// always ends: the input cannot hang the session, only the code under test
// can. What our side writes back is drained by a thread so that its writes
// never block. At the end every session, proxy and descriptor must be gone.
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

#include "base/closer.h"
#include "fuzz_formats.h"
#include "fuzz_objects.h"
#include "fuzz_support.h"
#include "transport/channel.h"
#include "transport/message.h"
#include "transport/session.h"
#include "transport/unique_fd.h"

namespace {

using namespace fuzz;
using namespace fuzz::transport_format;
using binder_host::Session;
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
// pumpForTesting rounds after the peer's input is exhausted; a session that
// needs more than this many is not making progress.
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
    std::vector<int> numbers;
    for (size_t i = 0; i < fdCount; ++i) {
        UniqueFd null(openNull());
        if (!null.valid()) break;
        numbers.push_back(null.get());
        fds.push_back(std::move(null));
    }
    iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    // Our copies close when `fds` goes; the socket holds its own until read.
    const ssize_t n = binder_host::sendWithDescriptors(fd, &piece, 1, numbers.data(), numbers.size(),
                                                       MSG_DONTWAIT);
    return n == static_cast<ssize_t>(bytes.size());
}

// Reads and drops everything our side writes on `fds`, until each closes.
void drain(std::vector<int> fds) {
    uint8_t buffer[4096];
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    size_t open = polls.size();
    while (open > 0) {
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (pollfd& p : polls) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            p.fd = -1;
            --open;
        }
    }
}

struct SocketPair {
    SocketPair() {
        int fds[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
        growBuffers(ours.get());
        growBuffers(peer.get());
    }
    UniqueFd ours;
    UniqueFd peer;
};

// The offer of a call socket, as a peer writes it on the primary.
bool offerSocket(int primary, int socket) {
    binder_host::MessageHeader h;
    h.type = binder_host::MessageType::kSocket;
    h.fdCount = 1;
    uint8_t header[binder_host::kHeaderSize];
    binder_host::encodeHeader(h, header);
    iovec piece{header, sizeof header};
    return binder_host::sendWithDescriptors(primary, &piece, 1, &socket, 1, MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::DescriptorGuard guard;
    fuzz::Input input(data, size);
    const uint8_t mode = input.u8();

    SocketPair primary;
    SocketPair peerCalls;  // the peer calls our objects on it
    SocketPair ourCalls;   // our side calls the peer on it
    {
        // The peer's call socket reaches our side as a real peer sends it.
        UniqueFd given = std::move(peerCalls.ours);
        FUZZ_CHECK(offerSocket(primary.peer.get(), given.get()));
    }

    // The peer's whole input goes out before our side reads anything.
    const int targets[] = {primary.peer.get(), peerCalls.peer.get(), ourCalls.peer.get(),
                           primary.peer.get()};
    size_t fdsSent = 0;
    while (input.left() > 0) {
        const uint8_t control = input.u8();
        size_t fdCount = (control & kFdMask) % (kMaxFdsPerChunk + 1);
        const int socket = targets[(control >> kSocketShift) & 3];
        const std::vector<uint8_t> chunk = input.take(input.u16());
        if (chunk.empty()) continue;  // a write of no bytes carries no descriptors
        if (fdsSent + fdCount > kMaxFdsPerInput) fdCount = 0;
        fdsSent += fdCount;
        if (!writeChunk(socket, chunk, fdCount)) break;
    }
    for (int fd : {peerCalls.peer.get(), ourCalls.peer.get()}) ::shutdown(fd, SHUT_WR);
    std::thread drainer(drain, std::vector<int>{primary.peer.get(), peerCalls.peer.get(),
                                                ourCalls.peer.get()});

    {
        ndk::SpAIBinder root = makeRoot(static_cast<Root>(mode & kRootMask));
        Session::Options options;
        options.pooled = false;
        std::shared_ptr<Session> session = Session::create(
                std::move(primary.ours), root.get(),
                root.get() != nullptr ? Session::Side::kAccepted : Session::Side::kConnected,
                options);
        FUZZ_CHECK(session != nullptr);
        FUZZ_CHECK(session->addCallSocketForTesting(std::move(ourCalls.ours)));
        if (mode & kCaller) {
            ndk::SpAIBinder peerRoot(session->rootProxy());
            std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(peerRoot);
            if (service != nullptr) {
                OptResult result;
                (void)service->registerSessionCallback(ndk::SharedRefBase::make<FuzzCallback>(),
                                                       &result);
            }
        }
        // The offered socket ends with the input (it was shut for writing),
        // which ends the session at the latest.
        int rounds = 0;
        while (session->pumpForTesting()) {
            FUZZ_CHECK(++rounds < kMaxRounds);
            if (rounds > 1) session->close();
        }
        FUZZ_CHECK(!session->alive());
    }
    // With the session gone our ends are closed, so the drain sees its end.
    ::shutdown(primary.peer.get(), SHUT_WR);
    drainer.join();
    binder_host::waitForDeferredCloses();
    return 0;
}
