// Fuzz target: a service whose answers are the input, found and asked as
// this process's lookups and binder-tool list find and ask one. The peer
// listens on the socket of an instance in a scratch socket directory (the
// instance's name comes from the input) and accepts one connection; this
// process, with its pool started (4 threads) and tracing on, then looks the
// name up (AServiceManager_checkService: the name's resolution, the
// connection, the check of who serves it, the first ping), checks it again
// (one name gives one binder while it lives), links to its death, and calls
// it through IAudioRemoteConnect::fromBinder (the interface query, then a
// method, whose callback the peer may call back); or asks whether the name
// is declared (a connection, no transaction); or lists the directory as
// binder-tool list does, asking the service its interface, version and
// clients, and shows the result as the tool's table and JSON (input format
// in fuzz_formats.h).
//
// The peer writes the input's chunks on the connection's primary and on the
// call socket our side offered; once our side has read them (or read
// nothing more for a moment) the peer is gone. Checks: the table shows only
// printable ASCII, the JSON is valid JSON whatever the name and the answers
// hold, a death link made runs its recipient exactly once when the peer
// goes, and every session and descriptor is gone afterwards.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/service_directory.h>

#include "fuzz_formats.h"
#include "fuzz_json.h"
#include "fuzz_objects.h"
#include "fuzz_peer.h"
#include "fuzz_support.h"
#include "objects/trace.h"
#include "tool_listing.h"
#include "transport/limits.h"

namespace {

using namespace fuzz;
using namespace fuzz::lookup_format;

constexpr size_t kMaxFdsPerChunk = 16;
constexpr size_t kMaxFdsPerInput = 512;
constexpr std::chrono::milliseconds kQuiet{5};
constexpr std::chrono::milliseconds kAnswered{1};
// The listing's limit per service: far beyond any input, so that only a
// hang meets it.
constexpr std::chrono::seconds kListLimit{30};
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

struct Setup {
    RuntimeSandbox sandbox;  // its trace emptied before each input
    AIBinder_DeathRecipient* recipient = nullptr;
};

Setup* gSetup = nullptr;
std::atomic<int> gDeaths{0};

void onDied(void*) { gDeaths.fetch_add(1); }

void runInput(const uint8_t* data, size_t size, bool setUp = false);

void setUp() {
    gSetup = new Setup;  // lives as long as the process
    Setup& s = *gSetup;
    enterSandbox("lookup-fuzz",
                 {{"BINDER_MAX_TRANSACTION_BYTES", "4096"},
                  {"BINDER_MAX_FDS", "8"},
                  {"BINDER_MAX_SOCKETS", "2"},
                  {"BINDER_MAX_THREADS", "4"},
                  {"BINDER_MAX_QUEUED_ONEWAY", "3"},
                  {"BINDER_MAX_NESTING", "8"}},
                 &s.sandbox);
    s.recipient = AIBinder_DeathRecipient_new(onDied);
    FUZZ_CHECK(s.recipient != nullptr);
    ABinderProcess_startThreadPool();
    // A lookup that gets no answer, so that what the runtime makes once per
    // process exists before the first input counts descriptors.
    const uint8_t warmUp[] = {static_cast<uint8_t>(Lookup::kCheck)};
    runInput(warmUp, sizeof warmUp, true);
}

// What `print` writes on standard output.
std::string captured(const std::function<void()>& print) {
    std::fflush(stdout);
    UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    UniqueFd memory(::memfd_create("listing", MFD_CLOEXEC));
    FUZZ_CHECK(saved.valid() && memory.valid());
    FUZZ_CHECK(::dup2(memory.get(), STDOUT_FILENO) == STDOUT_FILENO);
    print();
    std::fflush(stdout);
    FUZZ_CHECK(::dup2(saved.get(), STDOUT_FILENO) == STDOUT_FILENO);
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(memory.get(), buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// The peer: accepts one connection on `listener` (and then no more), waits
// for the call socket our side offers, writes the chunks of `script` and
// goes once our side has read them. Returns early once `stop` turns
// readable while nothing is connected.
void servePeer(UniqueFd listener, int stop, std::vector<uint8_t> script,
               const std::atomic<bool>* done) {
    pollfd polls[2] = {{listener.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    while (::poll(polls, 2, -1) < 0) {
        FUZZ_CHECK(errno == EINTR);
    }
    if (polls[0].revents == 0) return;
    UniqueFd primary(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    listener.reset();  // later connections are refused
    if (!primary.valid()) return;
    growBuffers(primary.get());
    UniqueFd call = receiveOffer(primary.get(), stop);
    std::vector<int> sockets = {primary.get()};
    if (call.valid()) {
        growBuffers(call.get());
        sockets.push_back(call.get());
    }
    OurCalls ourCalls;
    Drain drain(sockets, &ourCalls);
    fuzz::Input input(script.data(), script.size());
    int targets[2] = {primary.get(), call.valid() ? call.get() : -1};
    size_t fdsSent = 0;
    while (input.left() > 0) {
        const uint8_t control = input.u8();
        size_t fdCount = (control & kFdMask) % (kMaxFdsPerChunk + 1);
        int& socket = targets[(control & kOnCallSocket) != 0 ? 1 : 0];
        std::vector<uint8_t> chunk = input.take(input.u16());
        if (chunk.empty()) {
            waitUntilRead(sockets, kQuiet, done);
            continue;
        }
        if (socket < 0) continue;
        ourCalls.rewriteReplies(socket, &chunk, kQuiet);
        if (fdsSent + fdCount > kMaxFdsPerInput) fdCount = 0;
        fdsSent += fdCount;
        if (!writeChunk(socket, chunk, fdCount)) socket = -1;
    }
    waitUntilRead(sockets, kQuiet, done);
    drain.waitUntilQuiet(kAnswered, done);
    for (int fd : sockets) ::shutdown(fd, SHUT_WR);
    drain.finish();
}

// Calls the service through the interface's proxy, as the input's op says.
void callThrough(const ndk::SpAIBinder& binder, Call call) {
    if (call == Call::kNone) return;
    const std::shared_ptr<IAudioRemoteConnect> service = IAudioRemoteConnect::fromBinder(binder);
    if (service == nullptr) return;
    OptResult result;
    switch (call) {
        case Call::kRegister:
            (void)service->registerSessionCallback(ndk::SharedRefBase::make<FuzzCallback>(),
                                                   &result);
            break;
        case Call::kPostMsg:
            (void)service->postMsg(3, "hello", &result);
            break;
        case Call::kVersionAndHash: {
            int32_t version = 0;
            std::string hash;
            (void)service->getInterfaceVersion(&version);
            (void)service->getInterfaceHash(&hash);
            break;
        }
        case Call::kNone:
            break;
    }
}

void checkListing(const std::string& name) {
    binder_host::DescribeOptions options;
    options.ask = true;
    options.limit = kListLimit;
    const binder_host::ServiceDirectoryDescription listing =
            binder_host::describeServiceDirectory(options);
    // The peer's socket is the only one in the directory.
    FUZZ_CHECK(listing.usable && listing.instances.size() == 1);
    FUZZ_CHECK(listing.instances[0].name == name);
    const std::string table = captured([&] {
        tool::printTable(listing, std::chrono::duration_cast<std::chrono::seconds>(kListLimit));
    });
    for (const char c : table) {
        FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7f));
    }
    const std::string json = captured([&] { tool::printJson(listing); });
    FUZZ_CHECK(JsonCheck::valid(json));
}

// Looks `name` up, or lists the directory, while the peer serves the
// connection it accepts on `listener` with `script`; the peer is gone when
// this returns. True when a death link was made (and its recipient ran).
bool lookUp(uint8_t op, const std::string& name, UniqueFd listener, std::vector<uint8_t> script) {
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    FUZZ_CHECK(stop.valid());
    std::atomic<bool> done{false};
    std::thread peer(servePeer, std::move(listener), stop.get(), std::move(script), &done);
    auto peerGone = [&] {
        done.store(true);
        const uint64_t one = 1;
        (void)!::write(stop.get(), &one, sizeof one);
        peer.join();
    };

    bool linked = false;
    const auto lookup = static_cast<Lookup>(op & kLookupMask);
    if (lookup == Lookup::kList) {
        checkListing(name);
        peerGone();
    } else if (lookup == Lookup::kDeclared) {
        FUZZ_CHECK(AServiceManager_isDeclared(name.c_str()));
        peerGone();
    } else {
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        if (binder.get() != nullptr) {
            if ((op & kLinkToDeath) != 0) {
                linked = AIBinder_linkToDeath(binder.get(), gSetup->recipient, nullptr) == STATUS_OK;
            }
            if (lookup == Lookup::kCheckAgain) {
                // While the first lives no second connection is made (the
                // peer accepts no other): the same binder, or none once the
                // first died.
                ndk::SpAIBinder again(AServiceManager_checkService(name.c_str()));
                FUZZ_CHECK(again.get() == nullptr || again.get() == binder.get());
            }
            callThrough(binder, static_cast<Call>((op >> kCallShift) & 3));
        }
        peerGone();
        // The peer is gone: a link made runs its recipient, once.
        if (linked) {
            const Clock::time_point deadline = Clock::now() + kSettleLimit;
            while (gDeaths.load() == 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            FUZZ_CHECK(gDeaths.load() == 1);
        }
    }
    return linked;
}

void runInput(const uint8_t* data, size_t size, bool setUp) {
    Setup& s = *gSetup;
    const auto before = openDescriptors();
    FUZZ_CHECK(::ftruncate(s.sandbox.trace.get(), 0) == 0);
    fuzz::Input input(data, size);
    const uint8_t op = input.u8();
    const std::vector<uint8_t> nameBytes = input.take(input.u8() % (kMaxName + 1));
    std::string name(nameBytes.begin(), nameBytes.end());
    std::string fileName = binder_host::socketFileName(name);
    // The C API takes names as C strings: one with a NUL byte is another name.
    if (fileName.empty() || name.find('\0') != std::string::npos ||
        s.sandbox.socketDir.size() + 1 + fileName.size() > kMaxSocketPath) {
        name = kDefaultName;
        fileName = binder_host::socketFileName(name);
    }
    const std::string path = s.sandbox.socketDir + "/" + fileName;

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    FUZZ_CHECK(listener.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    FUZZ_CHECK(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof address) == 0);
    FUZZ_CHECK(::listen(listener.get(), 4) == 0);

    gDeaths.store(0);
    const bool linked = lookUp(op, name, std::move(listener), input.rest());
    FUZZ_CHECK(gDeaths.load() == (linked ? 1 : 0));
    FUZZ_CHECK(::unlink(path.c_str()) == 0);
    settle(before, [] { return true; }, setUp);
    showTrace(s.sandbox.trace.get());
    FUZZ_CHECK(gDeaths.load() == (linked ? 1 : 0));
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
