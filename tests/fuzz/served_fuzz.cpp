// Fuzz target: clients of a published service whose bytes are the input,
// served as a service serves them. The process publishes two instances (a
// service of this package and an echo object) with AServiceManager_addService
// in a scratch socket directory, with tracing on and the process pool
// limited to 4 threads; the peer connects to them with plain sockets,
// through the service's accept loop and its admission (at most 2 connections
// at once: a third is refused), offers call sockets, and writes the input's
// chunks on the connections' primaries (releases, socket offers, one-way
// calls, which run on the one-way lanes) and call sockets (two-way calls,
// answers to the service's calls nested in them), several served at once by
// different pool threads (input format in fuzz_formats.h).
//
// The service links to the death of every callback it is given, keeps the
// last one, calls it when registered and on odd postMsg types, and unlinks
// it on unRegisterSessionCallback or when another replaces it. Every link
// must end exactly once: by its unlink or by its recipient, which runs once
// the callback's connection ends.
//
// Once our side has read the input (or read nothing more for a moment), the
// peer is gone: its sockets are shut for writing, those our side offered it
// too. Then every session, callback and descriptor must be gone within a
// bound, and nothing the input does may crash, hang or leak.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/service_directory.h>

#include "fuzz_formats.h"
#include "fuzz_objects.h"
#include "fuzz_peer.h"
#include "fuzz_support.h"
#include "objects/trace.h"
#include "transport/limits.h"

namespace {

using namespace fuzz;
using namespace fuzz::served_format;

constexpr size_t kMaxFdsPerChunk = 16;
constexpr size_t kMaxFdsPerInput = 512;
// How long our side may read nothing of the input before the peer goes.
constexpr std::chrono::milliseconds kQuiet{5};
// How long our side may send nothing, once it has read the input, before
// the peer goes: it has answered what it read in a batch.
constexpr std::chrono::milliseconds kAnswered{1};

// --- the service's death links --------------------------------------------------------------

class LinkingService;

struct Links {
    std::mutex mutex;
    std::set<uintptr_t> live;  // links made and not yet ended
    uintptr_t next = 1;
    // The callback kept by the service, and the link of it.
    std::shared_ptr<IAudioRemoteConnectCallback> kept;
    uintptr_t keptLink = 0;
    AIBinder_DeathRecipient* recipient = nullptr;
};

Links& links() {
    static auto* state = new Links;  // used by pool threads until the process ends
    return *state;
}

void onDied(void* cookie) {
    Links& l = links();
    std::shared_ptr<IAudioRemoteConnectCallback> dropped;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        const uintptr_t link = reinterpret_cast<uintptr_t>(cookie);
        // A recipient that runs twice, or after its link was undone, breaks
        // the rule that each link ends exactly once.
        FUZZ_CHECK(l.live.erase(link) == 1);
        if (l.keptLink == link) {
            dropped = std::move(l.kept);
            l.keptLink = 0;
        }
    }
    // The proxy goes outside the lock: its release may write to the peer.
}

void unlink(const std::shared_ptr<IAudioRemoteConnectCallback>& callback, uintptr_t link) {
    if (callback == nullptr || link == 0) return;
    Links& l = links();
    const binder_status_t status = AIBinder_unlinkToDeath(callback->asBinder().get(), l.recipient,
                                                          reinterpret_cast<void*>(link));
    if (status == STATUS_OK) {
        std::lock_guard<std::mutex> lock(l.mutex);
        FUZZ_CHECK(l.live.erase(link) == 1);
    }
    // Otherwise its recipient has run or is running, and ends it.
}

// Keeps `callback` linked to its death, in place of the one kept before.
void keep(const std::shared_ptr<IAudioRemoteConnectCallback>& callback) {
    Links& l = links();
    uintptr_t link = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        link = l.next++;
        l.live.insert(link);
    }
    const binder_status_t linked = AIBinder_linkToDeath(callback->asBinder().get(), l.recipient,
                                                        reinterpret_cast<void*>(link));
    std::shared_ptr<IAudioRemoteConnectCallback> previous;
    uintptr_t previousLink = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (linked != STATUS_OK) {
            l.live.erase(link);
            return;
        }
        // A recipient that already ran for it leaves nothing to keep.
        if (l.live.count(link) == 0) return;
        previous = std::move(l.kept);
        previousLink = l.keptLink;
        l.kept = callback;
        l.keptLink = link;
    }
    unlink(previous, previousLink);
}

std::shared_ptr<IAudioRemoteConnectCallback> kept() {
    std::lock_guard<std::mutex> lock(links().mutex);
    return links().kept;
}

void forget() {
    Links& l = links();
    std::shared_ptr<IAudioRemoteConnectCallback> previous;
    uintptr_t previousLink = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        previous = std::move(l.kept);
        previousLink = l.keptLink;
        l.keptLink = 0;
    }
    unlink(previous, previousLink);
}

class LinkingService : public BnAudioRemoteConnect {
  public:
    ::ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        out->code = 1;
        if (callback == nullptr) return ::ndk::ScopedAStatus::ok();
        OptResult heard;
        const ::ndk::ScopedAStatus status = callback->onMsgRecived(1, "registered", &heard);
        out->code = status.isOk() ? heard.code : status.getExceptionCode();
        if (callback->isRemote()) keep(callback);
        return ::ndk::ScopedAStatus::ok();
    }
    ::ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        out->code = 2;
        forget();
        return ::ndk::ScopedAStatus::ok();
    }
    ::ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        out->code = msgType;
        out->message = msg;
        if ((msgType & 1) != 0) {
            if (std::shared_ptr<IAudioRemoteConnectCallback> callback = kept()) {
                OptResult heard;
                (void)callback->onMsgRecived(msgType, msg, &heard);
            }
        }
        return ::ndk::ScopedAStatus::ok();
    }
};

// --- the process ----------------------------------------------------------------------------

struct Setup {
    RuntimeSandbox sandbox;  // its trace emptied before each input
    std::string paths[2];  // of the service's and the echo object's sockets
};

Setup* gSetup = nullptr;

void runInput(const uint8_t* data, size_t size, bool setUp = false);

void setUp() {
    gSetup = new Setup;  // lives as long as the process: its services do
    Setup& s = *gSetup;
    // Small limits, so that small inputs reach them: 4 KiB and 8 descriptors
    // per message, 2 call sockets per direction, 2 connections, 4 threads,
    // 3 one-way calls or 4 KiB or 8 descriptors queued, nesting 8 deep.
    enterSandbox("served-fuzz",
                 {{"BINDER_MAX_TRANSACTION_BYTES", "4096"},
                  {"BINDER_MAX_FDS", "8"},
                  {"BINDER_MAX_SOCKETS", "2"},
                  {"BINDER_MAX_CONNECTIONS", "2"},
                  {"BINDER_MAX_THREADS", "4"},
                  {"BINDER_MAX_QUEUED_ONEWAY", "3"},
                  {"BINDER_MAX_QUEUED_BYTES", "4096"},
                  {"BINDER_MAX_QUEUED_FDS", "8"},
                  {"BINDER_MAX_NESTING", "8"}},
                 &s.sandbox);

    links().recipient = AIBinder_DeathRecipient_new(onDied);
    FUZZ_CHECK(links().recipient != nullptr);
    const std::shared_ptr<LinkingService> service = ndk::SharedRefBase::make<LinkingService>();
    FUZZ_CHECK(AServiceManager_addService(service->asBinder().get(), kServiceInstance) == EX_NONE);
    const ndk::SpAIBinder echoObject(echo::make());
    FUZZ_CHECK(AServiceManager_addService(echoObject.get(), kEchoInstance) == EX_NONE);
    s.paths[0] = s.sandbox.socketDir + "/" + binder_host::socketFileName(kServiceInstance);
    s.paths[1] = s.sandbox.socketDir + "/" + binder_host::socketFileName(kEchoInstance);

    // One connection to each, so that what the runtime makes once per
    // process (the pool's epoll set, its threads) exists before the first
    // input counts descriptors.
    const uint8_t warmUp[] = {0x01 | (1 << (kEchoShift + 1))};  // the second to the echo object
    runInput(warmUp, sizeof warmUp, true);
}

UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    FUZZ_CHECK(fd.valid());
    growBuffers(fd.get());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    FUZZ_CHECK(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               0);
    return fd;
}

// One connection of the peer: its primary and the call sockets it offered.
struct PeerConnection {
    UniqueFd primary;
    std::vector<UniqueFd> calls;

    int offer() {
        SocketPair pair;
        if (!offerSocket(primary.get(), pair.ours.get())) return -1;
        calls.push_back(std::move(pair.peer));
        return calls.back().get();
    }
};

void runInput(const uint8_t* data, size_t size, bool setUp) {
    Setup& s = *gSetup;
    const auto before = openDescriptors();
    FUZZ_CHECK(::ftruncate(s.sandbox.trace.get(), 0) == 0);
    fuzz::Input input(data, size);
    const uint8_t mode = input.u8();
    const size_t count = (mode & kConnectionMask) % 3 + 1;

    std::vector<PeerConnection> connections(count);
    for (size_t i = 0; i < count; ++i) {
        connections[i].primary = connectTo(s.paths[(mode >> (kEchoShift + i)) & 1]);
        (void)connections[i].offer();
        if (i == 0) (void)connections[i].offer();
    }
    // The peer's sockets, by ServedSocket; C of the first connection is
    // offered (after the others) only when the input writes on it.
    int sockets[8];
    auto callSocket = [](const PeerConnection& c, size_t i) {
        return i < c.calls.size() ? c.calls[i].get() : -1;
    };
    sockets[kFirstPrimary] = connections[0].primary.get();
    sockets[kFirstCallsA] = callSocket(connections[0], 0);
    sockets[kFirstCallsB] = callSocket(connections[0], 1);
    const PeerConnection& second = connections[count > 1 ? 1 : 0];
    const PeerConnection& third = connections[count > 2 ? 2 : 0];
    sockets[kSecondPrimary] = second.primary.get();
    sockets[kSecondCalls] = callSocket(second, 0);
    sockets[kThirdPrimary] = third.primary.get();
    sockets[kThirdCalls] = callSocket(third, 0);
    sockets[kFirstCallsC] = -1;

    std::vector<int> all;
    for (const PeerConnection& c : connections) {
        all.push_back(c.primary.get());
        for (const UniqueFd& fd : c.calls) all.push_back(fd.get());
    }
    {
        // C is offered before the drain starts, so that it is drained too.
        bool usesC = false;
        {
            fuzz::Input scan(data, size);
            (void)scan.u8();
            while (scan.left() > 0) {
                const uint8_t control = scan.u8();
                (void)scan.take(scan.u16());
                if ((control >> kSocketShift) == kFirstCallsC) usesC = true;
            }
        }
        if (usesC) {
            sockets[kFirstCallsC] = connections[0].offer();
            if (sockets[kFirstCallsC] >= 0) all.push_back(sockets[kFirstCallsC]);
        }
        OurCalls ourCalls;
        Drain drain(all, &ourCalls);
        size_t fdsSent = 0;
        while (input.left() > 0) {
            const uint8_t control = input.u8();
            size_t fdCount = (control & kFdMask) % (kMaxFdsPerChunk + 1);
            int& socket = sockets[control >> kSocketShift];
            std::vector<uint8_t> chunk = input.take(input.u16());
            if (chunk.empty()) {
                waitUntilRead(all, kQuiet);
                continue;
            }
            if (socket < 0) continue;
            ourCalls.rewriteReplies(socket, &chunk, kQuiet);
            if (fdsSent + fdCount > kMaxFdsPerInput) fdCount = 0;
            fdsSent += fdCount;
            // A socket that is full or closed (a connection refused or
            // ended) takes nothing more of the input.
            if (!writeChunk(socket, chunk, fdCount)) socket = -1;
        }
        waitUntilRead(all, kQuiet);
        drain.waitUntilQuiet(kAnswered);
        for (int fd : all) ::shutdown(fd, SHUT_WR);
        drain.finish();
    }  // the drain has seen every socket end
    connections.clear();
    settle(
            before,
            [] {
                std::lock_guard<std::mutex> lock(links().mutex);
                return links().live.empty() && links().kept == nullptr;
            },
            setUp);
    showTrace(s.sandbox.trace.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (gSetup == nullptr) setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gSetup == nullptr) setUp();
    runInput(data, size);
    return 0;
}
