// Shared by the fuzz targets whose peer talks to this process's runtime over
// real sockets, served by the process pool (served_fuzz, lookup_fuzz): the
// peer's writes, the offer of a call socket, a thread that reads whatever
// our side sends, the wait until our side has read the peer's input, the
// wait until the process is back where it started, and a scratch directory
// for the socket directory and the trace file.
//
// Test code: it reaches into the runtime only through the transport's
// message encoder, its descriptor sender and the session registry.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/closer.h"
#include "fuzz_support.h"
#include "objects/trace.h"
#include "transport/channel.h"
#include "transport/limits.h"
#include "transport/message.h"
#include "transport/session.h"
#include "transport/unique_fd.h"

namespace fuzz {

using binder_host::UniqueFd;
using Clock = std::chrono::steady_clock;

inline void growBuffers(int fd) {
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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

// Writes one chunk without blocking, with `fdCount` descriptors for the null
// device; false once the socket is full or closed (the rest of the input is
// then not sent).
inline bool writeChunk(int fd, const std::vector<uint8_t>& bytes, size_t fdCount) {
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
    const ssize_t n = binder_host::sendWithDescriptors(fd, &piece, 1, numbers.data(),
                                                       numbers.size(), MSG_DONTWAIT);
    return n == static_cast<ssize_t>(bytes.size());
}

// The offer of a call socket, as a peer writes it on the primary.
inline bool offerSocket(int primary, int socket) {
    binder_host::MessageHeader h;
    h.type = binder_host::MessageType::kSocket;
    h.fdCount = 1;
    uint8_t header[binder_host::kHeaderSize];
    binder_host::encodeHeader(h, header);
    iovec piece{header, sizeof header};
    return binder_host::sendWithDescriptors(primary, &piece, 1, &socket, 1, MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof header);
}

// Reads messages from `primary` until our side offers a call socket, and
// returns it; invalid when the primary ends first or `stop` (an eventfd)
// turns readable. Other messages are read whole and dropped.
inline UniqueFd receiveOffer(int primary, int stop) {
    for (;;) {
        pollfd polls[2] = {{primary, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return UniqueFd();
        }
        if (polls[0].revents == 0) return UniqueFd();
        uint8_t header[binder_host::kHeaderSize];
        std::vector<UniqueFd> received;
        const ssize_t n = binder_host::receiveWithDescriptors(primary, header, sizeof header,
                                                              &received, 256, MSG_WAITALL)
                                  .bytes;
        if (n != static_cast<ssize_t>(sizeof header)) return UniqueFd();
        const binder_host::MessageHeader h = binder_host::decodeHeader(header);
        for (uint32_t left = h.payloadSize; left > 0;) {
            uint8_t sink[4096];
            const ssize_t got = ::recv(primary, sink, left < sizeof sink ? left : sizeof sink, 0);
            if (got <= 0) return UniqueFd();
            left -= static_cast<uint32_t>(got);
        }
        if (h.type == binder_host::MessageType::kSocket && received.size() == 1) {
            return std::move(received.front());
        }
    }
}

// Waits until our side has read everything the peer wrote on `fds`, or has
// read nothing more for `quiet` (it waits for something else: a reply the
// input does not hold, a one-way call that holds its connection), or `done`
// is set. So the peer's end of input never overtakes the input itself.
inline void waitUntilRead(const std::vector<int>& fds, std::chrono::milliseconds quiet,
                          const std::atomic<bool>* done = nullptr) {
    long lastLeft = -1;
    Clock::time_point lastChange = Clock::now();
    for (;;) {
        long left = 0;
        for (int fd : fds) {
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) continue;
            // What our side shut its end on is never read.
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                continue;
            }
            left += queued;
        }
        if (left == 0 || (done != nullptr && done->load())) return;
        const Clock::time_point now = Clock::now();
        if (left != lastLeft) {
            lastLeft = left;
            lastChange = now;
        } else if (now - lastChange >= quiet) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// The ids of the calls our side made on each of the peer's sockets, read
// from what our side writes there. Our side's transaction ids are unique in
// the process, so an input cannot know them: a reply in the input names our
// call by its number on the socket instead (1 to kRelativeIds), and
// rewriteReplies() puts in the id that call had.
class OurCalls {
  public:
    static constexpr uint32_t kRelativeIds = 255;

    // What our side wrote on `fd`, in order.
    void feed(int fd, const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<uint8_t>& pending = mPending[fd];
        pending.insert(pending.end(), data, data + size);
        size_t at = 0;
        while (pending.size() - at >= binder_host::kHeaderSize) {
            const binder_host::MessageHeader h = binder_host::decodeHeader(pending.data() + at);
            const size_t whole = binder_host::kHeaderSize + h.payloadSize;
            if (pending.size() - at < whole) break;
            if (h.type == binder_host::MessageType::kTransaction) mIds[fd].push_back(h.id);
            at += whole;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
        mChanged.notify_all();
    }

    // The replies in `chunk`, which the peer writes on `fd`, get the ids of
    // our calls they name by number, each once our side has made that call
    // (waiting for it up to `wait`); other messages are left as they are.
    void rewriteReplies(int fd, std::vector<uint8_t>* chunk, std::chrono::milliseconds wait) {
        for (size_t at = 0; chunk->size() - at >= binder_host::kHeaderSize;) {
            uint8_t* header = chunk->data() + at;
            const binder_host::MessageHeader h = binder_host::decodeHeader(header);
            if (h.type == binder_host::MessageType::kReply && h.id >= 1 && h.id <= kRelativeIds) {
                uint32_t id = 0;
                if (idOf(fd, h.id, wait, &id)) {
                    for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<uint8_t>(id >> (8 * i));
                }
            }
            if (h.payloadSize > chunk->size() - at - binder_host::kHeaderSize) break;
            at += binder_host::kHeaderSize + h.payloadSize;
        }
    }

  private:
    bool idOf(int fd, uint32_t number, std::chrono::milliseconds wait, uint32_t* id) {
        std::unique_lock<std::mutex> lock(mMutex);
        const bool made = mChanged.wait_for(lock, wait, [&] { return mIds[fd].size() >= number; });
        if (made) *id = mIds[fd][number - 1];
        return made;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<int, std::vector<uint8_t>> mPending;
    std::map<int, std::vector<uint32_t>> mIds;
};

// Reads and drops everything our side writes on the peer's sockets (given,
// not owned) and on the sockets our side offers the peer (received with
// what it reads: owned, closed at the end; other descriptors are closed at
// once), until each ends. After finish() the received sockets are shut for
// writing, those received later too: the peer is gone, as a process that
// exits would be, so our calls waiting on them return.
class Drain {
  public:
    // What our side writes on `sockets` is also fed to `calls` when given.
    explicit Drain(std::vector<int> sockets, OurCalls* calls = nullptr)
        : mSockets(std::move(sockets)), mCalls(calls) {
        mWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        FUZZ_CHECK(mWake.valid());
        mThread = std::thread([this] { run(); });
    }
    ~Drain() {
        finish();
        mThread.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    // Waits until nothing has come from our side for `quiet` from now on
    // (it has answered what it read, or waits for something else), or `done`
    // is set.
    void waitUntilQuiet(std::chrono::milliseconds quiet,
                        const std::atomic<bool>* done = nullptr) const {
        const Clock::time_point start = Clock::now();
        while (done == nullptr || !done->load()) {
            const auto last =
                    std::max(start, Clock::time_point(Clock::duration(mLastRead.load())));
            const auto now = Clock::now();
            if (now - last >= quiet) return;
            std::this_thread::sleep_for(quiet - (now - last));
        }
    }

    void finish() {
        if (mClosing.exchange(true)) return;
        const uint64_t one = 1;
        (void)!::write(mWake.get(), &one, sizeof one);
    }

  private:
    // A socket our side keeps open this long after the peer is gone is a
    // leak or a hang of the runtime.
    static constexpr std::chrono::seconds kLimit{20};

    void run() {
        std::vector<pollfd> polls;
        polls.push_back({mWake.get(), POLLIN, 0});
        for (int fd : mSockets) polls.push_back({fd, POLLIN, 0});
        std::vector<UniqueFd> received;
        size_t open = mSockets.size();
        bool shut = false;
        Clock::time_point finished{};
        uint8_t buffer[4096];
        while (open > 0) {
            if (mClosing.load() && !shut) {
                shut = true;
                finished = Clock::now();
                for (const UniqueFd& fd : received) ::shutdown(fd.get(), SHUT_WR);
            }
            if (shut && Clock::now() - finished > kLimit) {
                std::fprintf(stderr, "our side kept a socket open %lld s after the peer went\n",
                             static_cast<long long>(kLimit.count()));
                std::abort();
            }
            if (::poll(polls.data(), polls.size(), 100) < 0 && errno != EINTR) std::abort();
            if (polls[0].revents != 0) {
                uint64_t value;
                (void)!::read(mWake.get(), &value, sizeof value);
            }
            std::vector<int> newSockets;
            for (size_t i = 1; i < polls.size(); ++i) {
                pollfd& p = polls[i];
                if (p.fd < 0 || p.revents == 0) continue;
                std::vector<UniqueFd> fds;
                const ssize_t n = binder_host::receiveWithDescriptors(p.fd, buffer, sizeof buffer,
                                                                      &fds, 256, MSG_DONTWAIT)
                                          .bytes;
                const int error = errno;
                if (n > 0) {
                    mLastRead.store(Clock::now().time_since_epoch().count());
                    if (mCalls != nullptr) mCalls->feed(p.fd, buffer, static_cast<size_t>(n));
                }
                for (UniqueFd& fd : fds) {
                    struct stat st {};
                    if (::fstat(fd.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
                    if (shut) ::shutdown(fd.get(), SHUT_WR);
                    newSockets.push_back(fd.get());
                    received.push_back(std::move(fd));
                    ++open;
                }
                if (n > 0 || (n < 0 && (error == EINTR || error == EAGAIN))) continue;
                p.fd = -1;
                --open;
            }
            for (int fd : newSockets) polls.push_back({fd, POLLIN, 0});
        }
    }

    const std::vector<int> mSockets;
    OurCalls* const mCalls;
    UniqueFd mWake;
    std::atomic<bool> mClosing{false};
    std::atomic<Clock::rep> mLastRead{0};
    std::thread mThread;
};

// Waits until `ready` holds, no session is left and the process holds
// exactly the descriptors of `before` (one-way calls, sessions that a pool
// thread still holds and closes handed to the closer threads finish after
// the peer's sockets end); aborts, naming what differs, when that takes
// longer than kSettleLimit. With `socketsOnly` (the input that sets up what
// the runtime makes once per process: its epoll set, its reserve
// descriptors), only sockets are compared.
constexpr std::chrono::seconds kSettleLimit{8};

inline std::map<int, std::string> socketsOf(const std::map<int, std::string>& fds) {
    std::map<int, std::string> sockets;
    for (const auto& [fd, what] : fds) {
        if (what.compare(0, 7, "socket:") == 0) sockets.emplace(fd, what);
    }
    return sockets;
}

inline void settle(const std::map<int, std::string>& before, const std::function<bool()>& ready,
                   bool socketsOnly = false) {
    const std::map<int, std::string> expected = socketsOnly ? socketsOf(before) : before;
    const Clock::time_point deadline = Clock::now() + kSettleLimit;
    for (;;) {
        binder_host::waitForDeferredCloses();
        const bool state = ready() && binder_host::Session::all().empty();
        const std::map<int, std::string> now =
                socketsOnly ? socketsOf(openDescriptors()) : openDescriptors();
        if (state && now == expected) return;
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the process did not settle after the input:%s\n%s",
                         state ? "" : " sessions or objects remain",
                         describeDifference(expected, now).c_str());
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// With FUZZ_SHOW_TRACE set, copies the trace lines that an input made (the
// trace file `fd`, emptied before each input) to standard error: what our
// side did with the input, for whoever studies one.
inline void showTrace(int fd) {
    if (std::getenv("FUZZ_SHOW_TRACE") == nullptr) return;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
        (void)!::write(STDERR_FILENO, buffer, static_cast<size_t>(n));
        at += n;
    }
}

// A scratch directory for the process's socket directory and trace file,
// removed with everything in it when the object goes.
class ScratchDir {
  public:
    explicit ScratchDir(const char* name) {
        std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        mPath = pattern;
    }
    ~ScratchDir() {
        ::nftw(mPath.c_str(),
               [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

// Where a target's runtime lives: a socket directory and a trace file in a
// scratch directory that is removed when the process exits.
struct RuntimeSandbox {
    std::string scratch;
    std::string socketDir;
    UniqueFd trace;  // the trace file, open for the target to read or empty
};

// Makes the sandbox of a target named `name` and points the runtime at it:
// its socket directory, tracing into its trace file, and the `settings`
// (BINDER_* name and value) read afresh.
inline void enterSandbox(const char* name,
                         std::initializer_list<std::pair<const char*, const char*>> settings,
                         RuntimeSandbox* out) {
    static const ScratchDir scratch(name);  // one per process, removed at exit
    out->scratch = scratch.path();
    out->socketDir = out->scratch + "/sockets";
    FUZZ_CHECK(::mkdir(out->socketDir.c_str(), 0700) == 0);
    const std::string tracePath = out->scratch + "/trace";
    out->trace.reset(::open(tracePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    FUZZ_CHECK(out->trace.valid());
    ::setenv("BINDER_SOCKET_DIR", out->socketDir.c_str(), 1);
    ::setenv("BINDER_TRACE", tracePath.c_str(), 1);
    for (const auto& setting : settings) ::setenv(setting.first, setting.second, 1);
    binder_host::rereadLimitsForTesting();
    binder_host::rereadTraceForTesting();
}

}  // namespace fuzz
