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
// The chunks are written by a thread while our side runs, as a reply names
// our call by its number on the socket (1 for the first transaction our side
// sent there) and the harness writes in the id that call was given, once it
// is made. The peer's call sockets are shut for writing after the last
// chunk, so a read that waits for more always ends: the input cannot hang
// the session, only the code under test can. What our side writes back is
// drained by a thread so that its writes never block. At the end every
// session, proxy and descriptor must be gone.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "fuzz_peer.h"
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
// How long a reply in the input waits for the call of ours it names to be
// made before it goes out as it is.
constexpr std::chrono::milliseconds kQuiet{5};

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

    // The peer's input goes out from a thread while our side runs, so that a
    // reply can carry the id of the call it answers, which exists only once
    // our side has made that call: the input names it by its number on the
    // socket and `calls` puts in the id. What our side writes is read by
    // `drain`, which also records those ids.
    const int targets[] = {primary.peer.get(), peerCalls.peer.get(), ourCalls.peer.get(),
                           primary.peer.get()};
    OurCalls calls;
    Drain drain({primary.peer.get(), peerCalls.peer.get(), ourCalls.peer.get()}, &calls);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        size_t fdsSent = 0;
        while (input.left() > 0) {
            const uint8_t control = input.u8();
            size_t fdCount = (control & kFdMask) % (kMaxFdsPerChunk + 1);
            const int socket = targets[(control >> kSocketShift) & 3];
            std::vector<uint8_t> chunk = input.take(input.u16());
            if (chunk.empty()) continue;  // a write of no bytes carries no descriptors
            calls.rewriteReplies(socket, &chunk, kQuiet);
            if (fdsSent + fdCount > kMaxFdsPerInput) fdCount = 0;
            fdsSent += fdCount;
            if (!writeChunk(socket, chunk, fdCount)) break;
        }
        for (int fd : {peerCalls.peer.get(), ourCalls.peer.get()}) ::shutdown(fd, SHUT_WR);
        written.store(true);
    });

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
        // Until the whole input is written the session reads what has come
        // (its reads here never wait), without being closed.
        while (!written.load() && session->pumpForTesting()) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        writer.join();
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
    drain.finish();
    binder_host::waitForDeferredCloses();
    return 0;
}
