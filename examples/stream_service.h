// StreamService: the logic of the example service, kept apart from main() so
// that a unit test can run it against the runtime's test doubles
// (stream_service_test.cpp) instead of client processes.
//
// An IAudioRemoteConnect that keeps one session per client process (by the
// caller's pid): registerSessionCallback opens the caller's session, or
// replaces its earlier one; unRegisterSessionCallback ends it; the death of
// the callback's process ends it too. For each session it
//   - greets the client: onMsgRecived(kGreeting, "welcome, session N");
//   - streams `rounds` rounds, each a writeStreamBuffer of a frame in shared
//     memory (the record's descriptor, its size in `value`), then a
//     readStreamBuffer of an empty shared-memory buffer (its capacity in
//     `value`) that the client fills and the service reads back;
//   - ends the stream with onMsgRecived(kStreamDone, "stream finished");
//   - answers each postMsg with "echo: <text>" at once and later tells the
//     callback onMsgRecived(type, "heard <text>").
//
// The rule it shows: a handler never waits on a client. The three methods
// only change the session table and queue work; every call to a client runs
// on that session's own worker thread, one call at a time, in order. So a
// client that never answers stalls only its own session, while the service
// goes on serving every other client; and a session that ends (replaced,
// unregistered, its client dead) gets no call after the one in progress.
// Workers are bounded (kMaxWorkers): a registration beyond that, or when no
// thread can be started, is refused in its result; a session's queue is
// bounded too (kMaxQueued): a postMsg beyond it is answered but not echoed
// to the callback, and its result says so.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <android/binder_auto_utils.h>

#include "example.h"

namespace example {

class StreamService : public aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect {
  public:
    static constexpr size_t kMaxWorkers = 8;
    static constexpr size_t kMaxQueued = 32;
    static constexpr size_t kFrameBytes = 4096;

    // `rounds` stream rounds per session.
    explicit StreamService(int rounds);
    ~StreamService() override;

    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback>&
                    callback,
            aidl::vendor::tavix::hardware::audioremote::OptResult* out) override;
    ndk::ScopedAStatus unRegisterSessionCallback(
            aidl::vendor::tavix::hardware::audioremote::OptResult* out) override;
    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg,
                               aidl::vendor::tavix::hardware::audioremote::OptResult* out) override;
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

    // Sessions open now, and worker threads still running (a worker whose
    // session ended runs until the call in progress returns).
    size_t sessionCount() const;
    size_t workerCount() const;

  private:
    struct Session;
    struct Job {
        enum class Kind { kMessage, kStreamRound } kind;
        int32_t type = 0;    // kMessage
        std::string text;    // kMessage
        int round = 0;       // kStreamRound, from 1
    };

    static void onClientDied(void* cookie);
    void endSession(uint64_t id, const char* why);
    void endLocked(uint64_t id);
    bool queue(const std::shared_ptr<Session>& session, Job job);
    void work(std::shared_ptr<Session> session);
    void run(const std::shared_ptr<Session>& session, const Job& job);
    void streamRound(const std::shared_ptr<Session>& session, int round);

    const int mRounds;
    ndk::ScopedAIBinder_DeathRecipient mDeath;
    mutable std::mutex mMutex;
    std::condition_variable mWorkerGone;
    std::map<uint64_t, std::shared_ptr<Session>> mSessions;  // by session id
    size_t mWorkers = 0;
};

}  // namespace example
