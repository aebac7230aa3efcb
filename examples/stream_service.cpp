#include "stream_service.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_ibinder.h>

namespace example {

using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

struct StreamService::Session {
    uint64_t id = 0;
    pid_t pid = 0;
    std::shared_ptr<IAudioRemoteConnectCallback> callback;
    // Guarded by the service's mutex.
    bool ended = false;
    std::deque<Job> jobs;
    std::condition_variable wake;
};

namespace {

void say(const std::string& line) {
    std::printf("example-service: %s\n", line.c_str());
    std::fflush(stdout);
}

// Text from a client for a log line: at most 64 bytes, quoted, anything but
// printable ASCII as \xNN, so that a client can neither flood the log nor
// forge a line of it.
std::string quoted(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    constexpr size_t kShown = 64;
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i];
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += text[i];
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    out += "\"";
    if (text.size() > kShown) out += " (" + std::to_string(text.size() - kShown) + " more bytes)";
    return out;
}

std::string describe(const ndk::ScopedAStatus& status) {
    return status.isOk() ? "ok" : quoted(status.getDescription());
}

// Shared memory of `size` bytes starting with `text`; empty when the system
// has none to give.
ndk::ScopedFileDescriptor sharedMemory(const char* name, size_t size, const std::string& text) {
    ndk::ScopedFileDescriptor fd(memfd_create(name, MFD_CLOEXEC));
    if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return ndk::ScopedFileDescriptor();
    }
    // pwrite, not write: the descriptor's file offset is shared with every
    // process that receives it, so nobody relies on it.
    const size_t length = std::min(size, text.size());
    if (length > 0 && pwrite(fd.get(), text.data(), length, 0) != static_cast<ssize_t>(length)) {
        return ndk::ScopedFileDescriptor();
    }
    return fd;
}

// Death notifications carry only a session id (nothing to free, and a late
// one for a session already gone finds nothing); this table leads from the
// id to its service.
std::mutex gRegistryMutex;
std::map<uint64_t, std::weak_ptr<StreamService>> gRegistry;
std::atomic<uint64_t> gLastSessionId{0};

void* cookieOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// Starts `body` on a detached thread; false (errno untouched by us) when the
// system gives no thread, so that running out is an answer, not an abort.
bool startThread(std::function<void()> body) {
    auto task = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
            &thread, &attributes,
            [](void* raw) -> void* {
                std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(raw));
                (*run)();
                return nullptr;
            },
            task.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) return false;
    task.release();  // the thread owns it now
    return true;
}

}  // namespace

StreamService::StreamService(int rounds)
    : mRounds(rounds), mDeath(AIBinder_DeathRecipient_new(onClientDied)) {}

StreamService::~StreamService() {
    std::vector<std::pair<uint64_t, std::shared_ptr<IAudioRemoteConnectCallback>>> links;
    std::unique_lock<std::mutex> lock(mMutex);
    for (const auto& [id, session] : mSessions) links.emplace_back(id, session->callback);
    while (!mSessions.empty()) endLocked(mSessions.begin()->first);
    // A worker finishes the call it is in, then leaves.
    mWorkerGone.wait(lock, [this] { return mWorkers == 0; });
    lock.unlock();
    for (const auto& [id, callback] : links) {
        AIBinder_unlinkToDeath(callback->asBinder().get(), mDeath.get(), cookieOf(id));
    }
}

ndk::ScopedAStatus StreamService::registerSessionCallback(
        const std::shared_ptr<IAudioRemoteConnectCallback>& callback, OptResult* out) {
    if (callback == nullptr) {
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                "the callback is null");
    }
    const pid_t pid = AIBinder_getCallingPid();
    const uint64_t id = ++gLastSessionId;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        gRegistry[id] = ref<StreamService>();
    }
    // A callback in this very process (not remote) cannot die on its own:
    // there is nothing to link to then.
    const binder_status_t linked =
            AIBinder_linkToDeath(callback->asBinder().get(), mDeath.get(), cookieOf(id));
    if (linked != STATUS_OK && linked != STATUS_INVALID_OPERATION) {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        gRegistry.erase(id);
        return ndk::ScopedAStatus::fromStatus(linked);  // STATUS_DEAD_OBJECT: gone already
    }

    auto session = std::make_shared<Session>();
    session->id = id;
    session->pid = pid;
    session->callback = callback;
    std::shared_ptr<IAudioRemoteConnectCallback> replaced;
    uint64_t replacedId = 0;
    size_t busy = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Every worker counts, also one whose session ended and that still
        // waits in a call to its client: that is what a silent client holds.
        if (mWorkers >= kMaxWorkers) {
            busy = mWorkers;
        } else {
            for (const auto& [otherId, other] : mSessions) {
                if (other->pid == pid) {
                    replaced = other->callback;
                    replacedId = otherId;
                }
            }
            if (replacedId != 0) endLocked(replacedId);
            mSessions[id] = session;
            ++mWorkers;
            session->jobs.push_back({Job::Kind::kMessage, kGreeting,
                                     "welcome, session " + std::to_string(id), 0});
            session->jobs.push_back(mRounds > 0 ? Job{Job::Kind::kStreamRound, 0, "", 1}
                                                : Job{Job::Kind::kMessage, kStreamDone,
                                                      "stream finished", 0});
        }
    }
    if (busy > 0) {
        AIBinder_unlinkToDeath(callback->asBinder().get(), mDeath.get(), cookieOf(id));
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        gRegistry.erase(id);
        out->code = 2;
        out->message = "busy: " + std::to_string(busy) + " workers are running";
        return ndk::ScopedAStatus::ok();
    }
    if (replaced != nullptr) {
        AIBinder_unlinkToDeath(replaced->asBinder().get(), mDeath.get(), cookieOf(replacedId));
        say("pid " + std::to_string(pid) + " replaced session " + std::to_string(replacedId));
    }
    if (!startThread([this, session] { work(session); })) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            endLocked(id);
            --mWorkers;
            mWorkerGone.notify_all();
        }
        AIBinder_unlinkToDeath(callback->asBinder().get(), mDeath.get(), cookieOf(id));
        out->code = 3;
        out->message = "cannot start a worker for the session";
        say("pid " + std::to_string(pid) + ": " + out->message);
        return ndk::ScopedAStatus::ok();
    }
    say("pid " + std::to_string(pid) + " registered: session " + std::to_string(id));
    out->code = 0;
    out->message = "registered session " + std::to_string(id);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus StreamService::unRegisterSessionCallback(OptResult* out) {
    const pid_t pid = AIBinder_getCallingPid();
    std::shared_ptr<IAudioRemoteConnectCallback> callback;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [otherId, session] : mSessions) {
            if (session->pid == pid) {
                callback = session->callback;
                id = otherId;
            }
        }
        if (id != 0) endLocked(id);
    }
    if (id == 0) {
        out->code = 1;
        out->message = "no callback registered";
        return ndk::ScopedAStatus::ok();
    }
    AIBinder_unlinkToDeath(callback->asBinder().get(), mDeath.get(), cookieOf(id));
    say("pid " + std::to_string(pid) + " unregistered session " + std::to_string(id));
    out->code = 0;
    out->message = "unregistered session " + std::to_string(id);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus StreamService::postMsg(int32_t msgType, const std::string& msg,
                                          OptResult* out) {
    const pid_t pid = AIBinder_getCallingPid();
    out->code = 0;
    out->message = "echo: " + msg;
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [id, other] : mSessions) {
            if (other->pid == pid) session = other;
        }
    }
    // Told to the callback later, by the session's worker: never from here.
    if (session != nullptr && !queue(session, {Job::Kind::kMessage, msgType, "heard " + msg, 0})) {
        out->message += " (not told to the callback: its queue is full)";
    }
    return ndk::ScopedAStatus::ok();
}

binder_status_t StreamService::dump(int fd, const char**, uint32_t) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        text = "example-service: " + std::to_string(mRounds) + " stream rounds per session, " +
               std::to_string(mWorkers) + " of " + std::to_string(kMaxWorkers) + " workers\n";
        for (const auto& [id, session] : mSessions) {
            text += "  session " + std::to_string(id) + ": pid " + std::to_string(session->pid) +
                    ", " + std::to_string(session->jobs.size()) + " calls queued\n";
        }
    }
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                   ? STATUS_OK
                   : STATUS_FAILED_TRANSACTION;
}

size_t StreamService::sessionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSessions.size();
}

size_t StreamService::workerCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWorkers;
}

void StreamService::onClientDied(void* cookie) {
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cookie));
    std::shared_ptr<StreamService> service;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        auto it = gRegistry.find(id);
        if (it != gRegistry.end()) service = it->second.lock();
    }
    if (service != nullptr) service->endSession(id, "its client died");
}

void StreamService::endSession(uint64_t id, const char* why) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSessions.count(id) == 0) return;
        endLocked(id);
    }
    say("session " + std::to_string(id) + " ended: " + why);
}

void StreamService::endLocked(uint64_t id) {
    auto it = mSessions.find(id);
    if (it == mSessions.end()) return;
    it->second->ended = true;
    it->second->jobs.clear();
    it->second->wake.notify_all();
    mSessions.erase(it);
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    gRegistry.erase(id);
}

bool StreamService::queue(const std::shared_ptr<Session>& session, Job job) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (session->ended) return true;  // nobody to tell: not a refusal
    if (session->jobs.size() >= kMaxQueued) return false;
    session->jobs.push_back(std::move(job));
    session->wake.notify_all();
    return true;
}

void StreamService::work(std::shared_ptr<Session> session) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            session->wake.wait(lock, [&] { return session->ended || !session->jobs.empty(); });
            if (session->ended) break;
            job = std::move(session->jobs.front());
            session->jobs.pop_front();
        }
        run(session, job);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    --mWorkers;
    // Notified under the lock: once the destructor sees no worker, this one
    // touches nothing of the service again.
    mWorkerGone.notify_all();
}

void StreamService::run(const std::shared_ptr<Session>& session, const Job& job) {
    if (job.kind == Job::Kind::kStreamRound) {
        streamRound(session, job.round);
        return;
    }
    OptResult result;
    const ndk::ScopedAStatus status = session->callback->onMsgRecived(job.type, job.text, &result);
    if (!status.isOk()) {
        say("session " + std::to_string(session->id) + ": onMsgRecived failed: " + describe(status));
    }
}

void StreamService::streamRound(const std::shared_ptr<Session>& session, int round) {
    const std::string name = "session " + std::to_string(session->id);
    const auto ended = [&] {
        std::lock_guard<std::mutex> lock(mMutex);
        return session->ended;
    };

    // Playback: a frame in shared memory. The record owns the descriptor it
    // holds and closes it when destroyed; the call sends a duplicate.
    InfoData playback;
    playback.tag = "playback";
    playback.value = static_cast<int32_t>(kFrameBytes);
    ndk::ScopedFileDescriptor frame = sharedMemory(
            "playback", kFrameBytes, "frame " + std::to_string(round) + " of " + name);
    if (frame.get() < 0) {
        say(name + ": no shared memory: " + std::strerror(errno));
        return;
    }
    playback.handle.fds.push_back(std::move(frame));
    playback.handle.ints.push_back(round);
    OptResult played;
    ndk::ScopedAStatus status = session->callback->writeStreamBuffer(playback, &played);
    if (!status.isOk() || played.code != 0) {
        say(name + ": writeStreamBuffer " + std::to_string(round) + ": " + describe(status) +
            ", code " + std::to_string(played.code) + "; stream stopped");
        return;
    }
    if (ended()) return;

    // Capture: an empty buffer that the client fills. readStreamBuffer's
    // record is in-out: the client's changes (here the bytes it wrote, in
    // `value`) come back in it. The service keeps its own descriptor of the
    // memory and reads it with pread.
    ndk::ScopedFileDescriptor memory = sharedMemory("capture", kFrameBytes, "");
    if (memory.get() < 0) {
        say(name + ": no shared memory: " + std::strerror(errno));
        return;
    }
    InfoData capture;
    capture.tag = "capture";
    capture.value = static_cast<int32_t>(kFrameBytes);
    capture.handle.fds.push_back(memory.dup());
    capture.handle.ints.push_back(round);
    OptResult captured;
    status = session->callback->readStreamBuffer(&capture, &captured);
    if (!status.isOk() || captured.code != 0) {
        say(name + ": readStreamBuffer " + std::to_string(round) + ": " + describe(status) +
            ", code " + std::to_string(captured.code) + "; stream stopped");
        return;
    }
    const size_t filled = std::min<size_t>(capture.value > 0 ? capture.value : 0, kFrameBytes);
    std::string bytes(filled, '\0');
    const ssize_t got = pread(memory.get(), bytes.data(), filled, 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    say(name + ": round " + std::to_string(round) + ": the client filled " +
        std::to_string(bytes.size()) + " bytes: " + quoted(bytes));

    // The next round, or the end, queued behind whatever came meanwhile.
    queue(session, round < mRounds ? Job{Job::Kind::kStreamRound, 0, "", round + 1}
                                   : Job{Job::Kind::kMessage, kStreamDone, "stream finished", 0});
}

}  // namespace example
