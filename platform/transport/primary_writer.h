// The writer of a session's primary socket, and the session's releases of
// references (session.h, "References").
//
// Writing. One thread at a time writes on the primary: it holds mutex(),
// fills scratch()'s object table and descriptors and calls send(), which
// puts the releases queued so far in front of the message. The scratch is
// the writer's, so a message never needs the lock of any other socket.
//
// Releases. A proxy that dies queues a release of its handle
// (queueRelease). A release travels in front of the next message this side
// writes on any of its sockets (takeReleases), or alone on the primary as
// soon as the peer reads its primary (tryFlush). The order against the
// messages that named the object:
//   - A release named primary-only (its proxy went out in a one-way call,
//     which travels on the primary) goes on the primary alone, behind that
//     call: takeReleases for another socket never takes it.
//   - A release is queued after the message that named its object has been
//     written (the message's parcel holds the proxy while it is written);
//     the writer takes the queue when it starts a message, so a release
//     queued while a message is being written goes out after it.
//   - A flush never waits: with the writer held by another thread the
//     releases stay queued for the next message; with the socket full they
//     are put back in front of the queue, primary-only from then on (some
//     may follow a one-way call that named their object).
//
// Lock order: mutex() before the queue's lock, which is a leaf.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/mutex.h"
#include "transport/channel.h"
#include "transport/message.h"
#include "transport/session_socket.h"

namespace binder_host {

class PrimaryWriter {
  public:
    // Writes on `primary`, which outlives the writer. `peerAlwaysReads`: the
    // peer reads its primary from the start (it is a service); otherwise
    // from peerReads() on.
    PrimaryWriter(Channel& primary, bool peerAlwaysReads)
        : mPrimary(primary), mPeerAlwaysReads(peerAlwaysReads) {}
    PrimaryWriter(const PrimaryWriter&) = delete;
    PrimaryWriter& operator=(const PrimaryWriter&) = delete;

    Mutex& mutex() RETURN_CAPABILITY(mWrite) { return mWrite; }
    // What the next message is written from: the caller fills its table
    // and descriptors.
    WriteScratch& scratch() REQUIRES(mWrite) { return mScratch; }

    // Writes the queued releases, then one message: `header`, `size` bytes
    // of `data` and scratch()'s table and descriptors (which stay the
    // caller's; the list is emptied). Blocks while the socket is full.
    // False when the socket failed.
    bool send(const MessageHeader& header, const uint8_t* data, size_t size) REQUIRES(mWrite);
    // Writes one message of a header alone, with no releases in front.
    bool sendControl(const MessageHeader& header) REQUIRES(mWrite) {
        return mPrimary.send(header);
    }

    // The peer reads its primary from now on: what is queued goes now.
    void peerReads() EXCLUDES(mWrite, mQueueMutex);
    bool peerReadsPrimary() const { return mPeerReads.load(std::memory_order_acquire); }

    // Queues a release of `count` references to the peer's `handle`, and
    // sends it at once when the peer reads its primary (or it is
    // primary-only).
    void queueRelease(uint32_t handle, uint32_t count, bool primaryOnly)
            EXCLUDES(mWrite, mQueueMutex);
    // Whether a message on the primary (or on another socket) has releases
    // to carry: one load, for the call path.
    bool haveReleasesFor(bool primary) const {
        return mHaveReleases.load(std::memory_order_acquire) ||
               (primary && mHavePrimaryReleases.load(std::memory_order_acquire));
    }
    // Appends the releases that a message on the primary (or on another
    // socket) carries, encoded, to *out, and takes them off the queue.
    void takeReleases(std::vector<uint8_t>* out, bool primary) EXCLUDES(mQueueMutex);
    // Sends every queued release on the primary now, unless another thread
    // writes there or the socket is full (see above). Never waits.
    void tryFlush() EXCLUDES(mWrite, mQueueMutex);

  private:
    struct Release {
        uint32_t handle;
        uint32_t count;
    };

    Channel& mPrimary;
    const bool mPeerAlwaysReads;
    std::atomic<bool> mPeerReads{false};

    Mutex mWrite;
    WriteScratch mScratch GUARDED_BY(mWrite);

    Mutex mQueueMutex ACQUIRED_AFTER(mWrite);
    std::vector<Release> mReleases GUARDED_BY(mQueueMutex);         // any socket
    std::vector<Release> mPrimaryReleases GUARDED_BY(mQueueMutex);  // the primary only
    std::atomic<bool> mHaveReleases{false};
    std::atomic<bool> mHavePrimaryReleases{false};
};

}  // namespace binder_host
