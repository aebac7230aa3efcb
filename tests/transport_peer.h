// A peer that speaks the transport's wire by hand (docs/wire-format.md,
// "Messages between processes"), for the tests of what a buggy or hostile
// process can do to a service: it connects to a service's socket (its
// primary), opens call sockets the way a client does (a socketpair end
// offered over the primary), and writes whatever bytes a test gives it,
// correct or not. Descriptors go through the transport's own channel
// functions.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "transport/channel.h"
#include "transport/message.h"
#include "transport/unique_fd.h"

namespace ttest {

using namespace std::chrono_literals;

// One message: `header` with its sizes filled in from `data` and `objects`.
inline std::vector<uint8_t> wireMessage(binder_host::MessageHeader header,
                                        const std::vector<uint8_t>& data = {},
                                        const std::vector<binder_host::WireObject>& objects = {}) {
    header.dataSize = static_cast<uint32_t>(data.size());
    header.objectCount = static_cast<uint32_t>(objects.size());
    header.payloadSize =
            static_cast<uint32_t>(data.size() + objects.size() * binder_host::kWireObjectSize);
    header.fdCount = 0;
    for (const binder_host::WireObject& o : objects) {
        header.fdCount += o.kind == binder_host::WireKind::kFd ? 1 : 0;
    }
    std::vector<uint8_t> bytes(binder_host::kHeaderSize);
    binder_host::encodeHeader(header, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    for (const binder_host::WireObject& o : objects) {
        uint8_t entry[binder_host::kWireObjectSize];
        binder_host::encodeObject(o, entry);
        bytes.insert(bytes.end(), entry, entry + sizeof entry);
    }
    return bytes;
}

// A header encoded as given, sizes and all, followed by `payload` zero bytes.
inline std::vector<uint8_t> wireAsIs(const binder_host::MessageHeader& header, size_t payload = 0) {
    std::vector<uint8_t> bytes(binder_host::kHeaderSize + payload, 0);
    binder_host::encodeHeader(header, bytes.data());
    return bytes;
}

inline binder_host::MessageHeader wireTransaction(uint32_t handle, uint32_t code, uint32_t id = 1,
                                                  uint32_t flags = 0) {
    binder_host::MessageHeader h;
    h.type = binder_host::MessageType::kTransaction;
    h.id = id;
    h.handle = handle;
    h.code = code;
    h.flags = flags;
    return h;
}

inline uint32_t wireLoad32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One socket of the raw peer.
class RawSocket {
  public:
    RawSocket() = default;
    explicit RawSocket(binder_host::UniqueFd fd) : mFd(std::move(fd)) {}

    bool valid() const { return mFd.valid(); }
    int fd() const { return mFd.get(); }

    bool send(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
        iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        return binder_host::sendAllWithDescriptors(mFd.get(), &piece, 1, fds.data(), fds.size());
    }

    // Reads exactly `size` bytes; false on end of file, error or time out.
    bool receive(uint8_t* out, size_t size, std::chrono::milliseconds limit = 10s) {
        size_t got = 0;
        while (got < size) {
            pollfd p{mFd.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
            std::vector<binder_host::UniqueFd> fds;
            const binder_host::ReceivedBytes r =
                    binder_host::receiveWithDescriptors(mFd.get(), out + got, size - got, &fds, 253);
            if (r.bytes <= 0) return false;
            got += static_cast<size_t>(r.bytes);
        }
        return true;
    }

    // Reads one whole message: its header and payload.
    bool receiveMessage(binder_host::MessageHeader* header, std::vector<uint8_t>* payload,
                        std::chrono::milliseconds limit = 10s) {
        uint8_t bytes[binder_host::kHeaderSize];
        if (!receive(bytes, sizeof bytes, limit)) return false;
        *header = binder_host::decodeHeader(bytes);
        payload->assign(header->payloadSize, 0);
        return payload->empty() || receive(payload->data(), payload->size(), limit);
    }

    // True when the other side ends the socket (end of file or reset) within
    // `limit`; whatever it sends before is skipped.
    bool closedByPeer(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{mFd.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            uint8_t buffer[256];
            std::vector<binder_host::UniqueFd> fds;
            const binder_host::ReceivedBytes r =
                    binder_host::receiveWithDescriptors(mFd.get(), buffer, sizeof buffer, &fds, 253);
            if (r.bytes == 0 || (r.bytes < 0 && errno == ECONNRESET)) return true;
            if (r.bytes < 0) return false;
        }
    }

    void close() { mFd.reset(); }

  private:
    binder_host::UniqueFd mFd;
};

// A connection made by hand to a service's socket: its primary, and the call
// sockets it opens.
class RawPeer {
  public:
    explicit RawPeer(const std::string& path) {
        binder_host::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd.valid() &&
            ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            primary = RawSocket(std::move(fd));
        }
    }

    bool connected() const { return primary.valid(); }

    // A new call socket, offered to the service over the primary; invalid
    // when that fails.
    RawSocket openCallSocket() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return RawSocket();
        binder_host::UniqueFd ours(pair[0]);
        binder_host::UniqueFd theirs(pair[1]);
        binder_host::MessageHeader offer;
        offer.type = binder_host::MessageType::kSocket;
        offer.fdCount = 1;
        if (!primary.send(wireAsIs(offer), {theirs.get()})) return RawSocket();
        return RawSocket(std::move(ours));
    }

    RawSocket primary;
};

}  // namespace ttest
