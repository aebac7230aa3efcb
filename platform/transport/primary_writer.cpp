#include "transport/primary_writer.h"

#include <sys/socket.h>

#include <cerrno>

namespace binder_host {

namespace {

void appendRelease(std::vector<uint8_t>* out, uint32_t handle, uint32_t count) {
    MessageHeader h;
    h.type = MessageType::kRelease;
    h.handle = handle;
    h.code = count;
    const size_t at = out->size();
    out->resize(at + kHeaderSize);
    encodeHeader(h, out->data() + at);
}

}  // namespace

bool PrimaryWriter::send(const MessageHeader& header, const uint8_t* data, size_t size) {
    WriteScratch& out = mScratch;
    out.prefix.clear();
    if (haveReleasesFor(true)) takeReleases(&out.prefix, true);
    const bool sent = mPrimary.send(out.prefix, header, data, size, out.table, out.fds);
    out.fds.clear();  // the caller still owns them
    return sent;
}

void PrimaryWriter::peerReads() {
    mPeerReads.store(true, std::memory_order_release);
    tryFlush();
}

void PrimaryWriter::queueRelease(uint32_t handle, uint32_t count, bool primaryOnly) {
    {
        MutexLock lock(mQueueMutex);
        if (primaryOnly) {
            mPrimaryReleases.push_back({handle, count});
            mHavePrimaryReleases.store(true, std::memory_order_release);
        } else {
            mReleases.push_back({handle, count});
            mHaveReleases.store(true, std::memory_order_release);
        }
    }
    // A peer that does not read its primary (a client that does not serve)
    // gets its releases in front of the next message instead.
    if (primaryOnly || mPeerAlwaysReads || peerReadsPrimary()) tryFlush();
}

void PrimaryWriter::takeReleases(std::vector<uint8_t>* out, bool primary) {
    MutexLock lock(mQueueMutex);
    for (const Release& r : mReleases) appendRelease(out, r.handle, r.count);
    mReleases.clear();
    mHaveReleases.store(false, std::memory_order_relaxed);
    if (primary) {
        for (const Release& r : mPrimaryReleases) appendRelease(out, r.handle, r.count);
        mPrimaryReleases.clear();
        mHavePrimaryReleases.store(false, std::memory_order_relaxed);
    }
}

void PrimaryWriter::tryFlush() {
    if (!mWrite.tryLock()) return;
    std::vector<Release> taken;
    {
        MutexLock lock(mQueueMutex);
        taken.insert(taken.end(), mReleases.begin(), mReleases.end());
        taken.insert(taken.end(), mPrimaryReleases.begin(), mPrimaryReleases.end());
        mReleases.clear();
        mPrimaryReleases.clear();
        mHaveReleases.store(false, std::memory_order_relaxed);
        mHavePrimaryReleases.store(false, std::memory_order_relaxed);
        mScratch.prefix.clear();
        for (const Release& r : taken) appendRelease(&mScratch.prefix, r.handle, r.count);
    }
    std::vector<uint8_t>& prefix = mScratch.prefix;
    if (prefix.empty()) {
        mWrite.unlock();
        return;
    }
    iovec piece{prefix.data(), prefix.size()};
    const ssize_t n = sendWithDescriptors(mPrimary.fd(), &piece, 1, nullptr, 0, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Back in front of whatever came meanwhile: they all go to the
        // primary now, which keeps them behind the calls that named their
        // objects there.
        MutexLock lock(mQueueMutex);
        mPrimaryReleases.insert(mPrimaryReleases.begin(), taken.begin(), taken.end());
        mHavePrimaryReleases.store(true, std::memory_order_release);
    } else if (n >= 0 && static_cast<size_t>(n) < prefix.size()) {
        // Part of it went: the rest must follow at once, or the stream breaks.
        iovec rest{prefix.data() + n, prefix.size() - static_cast<size_t>(n)};
        sendAllWithDescriptors(mPrimary.fd(), &rest, 1, nullptr, 0);
    }
    mWrite.unlock();
}

}  // namespace binder_host
