// audioremote-service: an example IAudioRemoteConnect service.
//
//   audioremote-service [--instance NAME] [--count ROUNDS] [--workers N]
//   audioremote-service --help | --version
//
// Publishes itself under NAME (default
// vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default) and serves
// until SIGINT or SIGTERM. Each client process that registers a callback has
// one session (registering again replaces it). For each session it
//   - keeps the callback with a death recipient, so it notices (and logs)
//     when the client process dies;
//   - greets the client with onMsgRecived;
//   - runs ROUNDS stream rounds (default 2): writeStreamBuffer with a
//     shared-memory buffer that holds a frame, and readStreamBuffer with an
//     empty shared-memory buffer that the client fills and the service reads
//     back; then onMsgRecived "stream finished".
// postMsg is answered with the message type as code and the text echoed.
// `binder-tool dump NAME` shows the sessions.
//
// What it guarantees its clients, whatever one of them does:
//   - No handler waits on a client. registerSessionCallback records the
//     session and returns; every call to a client (the greeting, the rounds,
//     the last message) is made by a stream worker. So a client that never
//     answers holds no thread of the pool, and one-way calls to the service
//     object (which run one at a time) never queue behind it.
//   - The threads are bounded: at most N stream workers (default 16),
//     started as the work needs them, never one per registration. A client
//     process has at most one call of the service in flight, so a client
//     that never answers holds one worker and delays only its own session
//     (sessions take turns, one call each; it takes N such clients at once
//     to make the others' streams wait, never their calls to the service).
//   - A session's stream stops, before its next call, once the session is
//     replaced, unregistered or its client dies (a call in flight to a dead
//     client returns at once).
//   - Running out of threads or descriptors fails a stream round or delays
//     it, with a log line; nothing aborts.
//   - What a client sends reaches the log escaped and cut to a bounded
//     prefix (tool_text.h).
//
// Exit status: 0 after SIGINT or SIGTERM; 1 when it cannot publish or start
// a stream worker; 2 for a usage error.
//
// Built only on the public API: the platform headers and the interface
// library, as a service on a device would be (the tools' own headers aside).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "audioremote_demo.h"
#include "tool_args.h"
#include "tool_lookup.h"
#include "tool_notify.h"
#include "tool_status.h"
#include "tool_text.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using tool::quotedText;

constexpr size_t kCaptureBytes = 4096;

void say(const std::string& line) {
    std::printf("service: %s\n", line.c_str());
    std::fflush(stdout);
}

// A status for a log line; its message may come from a client.
std::string describe(const ndk::ScopedAStatus& status) {
    return status.isOk() ? "ok" : quotedText(status.getDescription());
}

// A shared-memory buffer of `size` bytes holding `text` at its start;
// invalid (errno set) when the process is out of descriptors or memory.
ndk::ScopedFileDescriptor sharedMemory(const char* name, size_t size, const std::string& text) {
    ndk::ScopedFileDescriptor fd(memfd_create(name, MFD_CLOEXEC));
    if (fd.get() < 0) return fd;
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        (!text.empty() && pwrite(fd.get(), text.data(), text.size(), 0) !=
                                  static_cast<ssize_t>(text.size()))) {
        return ndk::ScopedFileDescriptor();
    }
    return fd;
}

std::string readShared(int fd, size_t length) {
    std::string text(length, '\0');
    const ssize_t n = pread(fd, text.data(), length, 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

class AudioRemoteService : public BnAudioRemoteConnect {
  public:
    AudioRemoteService(long rounds, size_t maxWorkers)
        : mRounds(rounds),
          mMaxWorkers(maxWorkers),
          mDeath(AIBinder_DeathRecipient_new(onClientDied)) {}

    // Starts the first stream worker, before the service is published, so
    // that streams always have one. False with *error when no thread can be
    // started.
    bool startFirstWorker(std::string* error) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (startWorkerLocked()) return true;
        *error = mWorkerError;
        return false;
    }

    ndk::ScopedAStatus registerSessionCallback(
            const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
            OptResult* out) override {
        const pid_t pid = AIBinder_getCallingPid();
        if (callback == nullptr) {
            say("pid " + std::to_string(pid) + " registered no callback; refused");
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "the callback is null");
        }
        int id;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            id = ++mLastSession;
        }
        // The cookie is the session id: nothing to free, and a late death
        // of a session already gone finds nothing.
        const binder_status_t linked = AIBinder_linkToDeath(
                callback->asBinder().get(), mDeath.get(), reinterpret_cast<void*>(intptr_t{id}));
        if (linked != STATUS_OK) {
            say("pid " + std::to_string(pid) + " registered a callback that is already dead");
            return ndk::ScopedAStatus::fromStatus(linked);
        }
        Ended replaced;
        bool workerFailed = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            replaced = endLocked(liveSessionOfLocked(pid));
            Session& session = mSessions[id];
            session.pid = pid;
            session.callback = callback;
            workerFailed = queueLocked(id);
            // A client that died before the session was in place: its death
            // notification found nothing to drop.
            if (!AIBinder_isAlive(callback->asBinder().get())) endLocked(id);
        }
        if (replaced.id != 0) {
            AIBinder_unlinkToDeath(replaced.callback->asBinder().get(), mDeath.get(),
                                   reinterpret_cast<void*>(intptr_t{replaced.id}));
            say("pid " + std::to_string(pid) + " replaced session " + std::to_string(replaced.id));
            if (replaced.streamStopped) sayStopped(replaced.id);
        }
        say("pid " + std::to_string(pid) + " registered a callback: session " + std::to_string(id));
        if (workerFailed) sayWorkerFailure();

        out->code = 0;
        out->message = "registered session " + std::to_string(id);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        const pid_t pid = AIBinder_getCallingPid();
        Ended ended;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ended = endLocked(liveSessionOfLocked(pid));
        }
        if (ended.id == 0) {
            out->code = 1;
            out->message = "no callback registered";
        } else {
            AIBinder_unlinkToDeath(ended.callback->asBinder().get(), mDeath.get(),
                                   reinterpret_cast<void*>(intptr_t{ended.id}));
            out->code = 0;
            out->message = "unregistered session " + std::to_string(ended.id);
        }
        say("pid " + std::to_string(pid) + " unregistered: " + out->message);
        if (ended.streamStopped) sayStopped(ended.id);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        out->code = msgType;
        out->message = "echo: " + msg;
        say("pid " + std::to_string(AIBinder_getCallingPid()) + " postMsg(" +
            std::to_string(msgType) + ", " + quotedText(msg) + ") -> code " +
            std::to_string(out->code));
        return ndk::ScopedAStatus::ok();
    }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        std::string text = "audioremote-service: " + std::to_string(mRounds) +
                           " stream rounds per session, at most " + std::to_string(mMaxWorkers) +
                           " stream workers\n";
        {
            std::lock_guard<std::mutex> lock(mMutex);
            size_t live = 0;
            std::string lines;
            for (const auto& [id, session] : mSessions) {
                if (session.ended) continue;
                ++live;
                lines += "  session " + std::to_string(id) + ": pid " +
                         std::to_string(session.pid) + ", callback " +
                         (AIBinder_isAlive(session.callback->asBinder().get()) ? "alive"
                                                                              : "dead") +
                         ", stream " + streamState(session) + "\n";
            }
            text += "sessions: " + std::to_string(live) + "\n" + lines;
            text += "stream workers: " + std::to_string(mWorkers) + " (" +
                    std::to_string(mIdleWorkers) + " idle)\n";
        }
        text += "dump arguments:";
        for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + quotedText(args[i]);
        text += numArgs == 0 ? " (none)\n" : "\n";
        const ssize_t n = write(fd, text.data(), text.size());
        return n == static_cast<ssize_t>(text.size()) ? STATUS_OK : STATUS_FAILED_TRANSACTION;
    }

  private:
    // A session's stream is a row of steps, one call to the client each:
    // step 0 the greeting, steps 1 to 2 * ROUNDS the rounds' writeStreamBuffer
    // and readStreamBuffer in turn, then the last onMsgRecived.
    enum class State {
        kQueued,   // its next step waits in mQueue for a worker
        kCalling,  // a worker runs its step: a call to the client is in flight
        kIdle,     // the stream is over (finished or failed)
    };
    struct Session {
        pid_t pid = 0;
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
        long step = 0;
        State state = State::kQueued;
        // Replaced, unregistered or its client died during a call: the
        // worker drops the session when the call returns.
        bool ended = false;
    };
    // A session that endLocked took out, for what the caller does unlocked.
    struct Ended {
        int id = 0;
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
        bool streamStopped = false;  // it still had steps to run
    };

    static void onClientDied(void* cookie);

    long lastStep() const { return 2 * mRounds + 1; }

    std::string streamState(const Session& session) const {
        switch (session.state) {
            case State::kQueued:
                return session.step == 0 ? "waiting for a worker"
                                         : "at step " + std::to_string(session.step) + " of " +
                                                   std::to_string(lastStep());
            case State::kCalling:
                return "calling the client (step " + std::to_string(session.step) + " of " +
                       std::to_string(lastStep()) + ")";
            case State::kIdle:
                break;
        }
        return "over";
    }

    // The session of `pid` that has not ended, or 0.
    int liveSessionOfLocked(pid_t pid) const {
        for (const auto& [id, session] : mSessions) {
            if (session.pid == pid && !session.ended) return id;
        }
        return 0;
    }

    // Ends session `id` (0: none). A queued stream leaves the queue at once;
    // one whose call is in flight is dropped by its worker when the call
    // returns, so the session map holds at most one ended session per client
    // process.
    Ended endLocked(int id) {
        Ended ended;
        auto it = mSessions.find(id);
        if (it == mSessions.end() || it->second.ended) return ended;
        Session& session = it->second;
        ended.id = id;
        ended.callback = session.callback;
        switch (session.state) {
            case State::kQueued:
                mQueue.erase(std::find(mQueue.begin(), mQueue.end(), id));
                ended.streamStopped = true;
                mSessions.erase(it);
                break;
            case State::kCalling:
                session.ended = true;
                break;
            case State::kIdle:
                mSessions.erase(it);
                break;
        }
        return ended;
    }

    // Queues the next step of session `id`, with one more worker when none
    // is free. True when that worker could not be started and the caller
    // is the one to log it (sayWorkerFailure, once the lock is released).
    bool queueLocked(int id) {
        mSessions[id].state = State::kQueued;
        mQueue.push_back(id);
        mWork.notify_all();
        return mIdleWorkers == 0 && !startWorkerLocked() && firstFailureLocked();
    }

    // One more worker, unless there are enough. A thread that cannot be
    // started (the process or its user is at its limit of threads) fails;
    // the work then waits for the workers that run.
    bool startWorkerLocked() {
        if (mWorkers >= mMaxWorkers) return true;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            mWorkerError = e.code().message();
            return false;
        }
        ++mWorkers;
        mWorkerFailureLogged = false;
        return true;
    }

    // Whether a failure to start a worker is the first since the last
    // worker started: one log line per streak of failures, not per call.
    bool firstFailureLocked() {
        if (mWorkerFailureLogged) return false;
        mWorkerFailureLogged = true;
        return true;
    }

    void sayWorkerFailure() {
        std::string error;
        size_t workers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            error = mWorkerError;
            workers = mWorkers;
        }
        say("cannot start another stream worker (" + error + "); the " + std::to_string(workers) +
            " running serve the streams in turn");
    }

    void sayStopped(int id) {
        say("session " + std::to_string(id) + ": stream stopped, the session ended");
    }

    // The first queued session that may run now, its client having no call
    // of ours in flight; 0 when none.
    int takeRunnableLocked() {
        for (auto it = mQueue.begin(); it != mQueue.end(); ++it) {
            if (mCallingPids.count(mSessions.at(*it).pid) != 0) continue;
            const int id = *it;
            mQueue.erase(it);
            return id;
        }
        return 0;
    }

    // A stream worker: takes one step of one session at a time, and puts
    // the session back at the end of the queue, so that sessions take turns.
    void work() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            ++mIdleWorkers;
            int id = 0;
            mWork.wait(lock, [&] { return (id = takeRunnableLocked()) != 0; });
            --mIdleWorkers;
            Session& session = mSessions.at(id);
            session.state = State::kCalling;
            const pid_t pid = session.pid;
            const long step = session.step;
            std::shared_ptr<IAudioRemoteConnectCallback> callback = session.callback;
            mCallingPids.insert(pid);
            // Others wait and nobody is free to take them: one more worker.
            const bool workerFailed = mIdleWorkers == 0 && !mQueue.empty() &&
                                      !startWorkerLocked() && firstFailureLocked();
            lock.unlock();

            if (workerFailed) sayWorkerFailure();
            const bool more = runStep(id, *callback, step);
            callback.reset();

            lock.lock();
            mCallingPids.erase(pid);
            Session& after = mSessions.at(id);
            if (after.ended) {
                mSessions.erase(id);
                lock.unlock();
                sayStopped(id);
                lock.lock();
            } else if (more && step < lastStep()) {
                // Behind the others; this worker is about to be free for it.
                ++after.step;
                after.state = State::kQueued;
                mQueue.push_back(id);
            } else {
                after.state = State::kIdle;
            }
            mWork.notify_all();
        }
    }

    // Runs step `step` of session `id`: one call to its client. False when
    // the stream cannot go on (the call failed, or no shared memory could
    // be made).
    bool runStep(int id, IAudioRemoteConnectCallback& callback, long step) {
        const std::string session = "session " + std::to_string(id);
        if (step == 0) {
            OptResult greeting;
            const ndk::ScopedAStatus status = callback.onMsgRecived(
                    audioremote_demo::kMsgWelcome, "welcome, " + session, &greeting);
            say(session + ": onMsgRecived(welcome) -> " + describe(status));
            return status.isOk();
        }
        if (step == lastStep()) {
            OptResult done;
            const ndk::ScopedAStatus status = callback.onMsgRecived(
                    audioremote_demo::kMsgStreamDone,
                    "stream finished after " + std::to_string(mRounds) + " rounds", &done);
            say(session + ": stream finished; onMsgRecived -> " + describe(status));
            return status.isOk();
        }
        const long round = (step + 1) / 2;
        return step % 2 == 1 ? writeRound(session, callback, round)
                             : readRound(session, callback, round);
    }

    bool writeRound(const std::string& session, IAudioRemoteConnectCallback& callback,
                    long round) {
        const std::string frame =
                "frame " + std::to_string(round) + " of " + session + " from the service";
        InfoData playback;
        playback.tag = "playback";
        playback.value = static_cast<int32_t>(round);
        ndk::ScopedFileDescriptor memory = sharedMemory("playback", frame.size(), frame);
        if (memory.get() < 0) {
            say(session + ": cannot make shared memory: " + std::strerror(errno));
            return false;
        }
        playback.handle.fds.push_back(std::move(memory));
        playback.handle.ints.push_back(static_cast<int32_t>(frame.size()));
        playback.buffer = {1, 2, 3, 4};
        OptResult played;
        const ndk::ScopedAStatus status = callback.writeStreamBuffer(playback, &played);
        if (!status.isOk()) {
            say(session + ": writeStreamBuffer failed: " + describe(status));
            return false;
        }
        say(session + ": writeStreamBuffer round " + std::to_string(round) + " -> code " +
            std::to_string(played.code) + " " + quotedText(played.message));
        return true;
    }

    bool readRound(const std::string& session, IAudioRemoteConnectCallback& callback,
                   long round) {
        InfoData capture;
        capture.tag = "capture";
        capture.value = 0;
        ndk::ScopedFileDescriptor empty = sharedMemory("capture", kCaptureBytes, "");
        // The service keeps its own descriptor of the buffer; the record
        // carries a duplicate.
        ndk::ScopedFileDescriptor carried = empty.get() >= 0 ? empty.dup()
                                                             : ndk::ScopedFileDescriptor();
        if (carried.get() < 0) {
            say(session + ": cannot make shared memory: " + std::strerror(errno));
            return false;
        }
        capture.handle.fds.push_back(std::move(carried));
        capture.handle.ints.push_back(static_cast<int32_t>(kCaptureBytes));
        OptResult captured;
        const ndk::ScopedAStatus status = callback.readStreamBuffer(&capture, &captured);
        if (!status.isOk()) {
            say(session + ": readStreamBuffer failed: " + describe(status));
            return false;
        }
        const size_t length =
                capture.value > 0
                        ? std::min<size_t>(static_cast<size_t>(capture.value), kCaptureBytes)
                        : 0;
        say(session + ": readStreamBuffer round " + std::to_string(round) + " -> code " +
            std::to_string(captured.code) + ", shared memory now holds " +
            quotedText(readShared(empty.get(), length)));
        return true;
    }

    const long mRounds;
    const size_t mMaxWorkers;
    ndk::ScopedAIBinder_DeathRecipient mDeath;

    std::mutex mMutex;
    std::condition_variable mWork;  // a session was queued or a call returned
    int mLastSession = 0;
    std::map<int, Session> mSessions;
    std::deque<int> mQueue;           // sessions in the kQueued state, oldest first
    std::set<pid_t> mCallingPids;     // clients with a call of ours in flight
    size_t mWorkers = 0;
    size_t mIdleWorkers = 0;
    bool mWorkerFailureLogged = false;  // since the last worker started
    std::string mWorkerError;           // why the last start failed
};

// The service object lives as long as the process; death notifications find
// it here.
AudioRemoteService* gService = nullptr;

void AudioRemoteService::onClientDied(void* cookie) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    pid_t pid = 0;
    Ended ended;
    {
        std::lock_guard<std::mutex> lock(gService->mMutex);
        auto it = gService->mSessions.find(id);
        if (it == gService->mSessions.end() || it->second.ended) return;
        pid = it->second.pid;
        ended = gService->endLocked(id);
    }
    say("client pid " + std::to_string(pid) + " died; dropped session " + std::to_string(id));
    if (ended.streamStopped) gService->sayStopped(id);
}

constexpr const char* kTool = "audioremote-service";

// The help text, with the default instance name in its place.
std::string helpText() {
    return std::string(
                   "usage: audioremote-service [--instance NAME] [--count ROUNDS] [--workers N]\n"
                   "       audioremote-service --help | --version\n"
                   "  -i, --instance NAME  publish under NAME (default ") +
           audioremote_demo::kDefaultInstance +
           ")\n"
           "  -n, --count ROUNDS   stream rounds per session, 0 to 1000 (default 2)\n"
           "  -w, --workers N      threads that call the clients back, 1 to 256 (default 16);\n"
           "                       each client has one such call in flight at most\n"
           "Serves until SIGINT or SIGTERM.\n"
           "Exit status: 0 stopped by a signal; 1 cannot publish or start a worker;\n"
           "2 usage error.\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string help = helpText();
    tool::Arguments args(kTool, help.c_str(), argc, argv);
    std::string instance = audioremote_demo::kDefaultInstance;
    long rounds = 2;
    long workers = 16;
    while (args.next()) {
        if (args.is("--instance", "-i")) {
            instance = args.name("NAME");
        } else if (args.is("--count", "-n")) {
            rounds = args.number("ROUNDS", 0, 1000);
        } else if (args.is("--workers", "-w")) {
            workers = args.number("N", 1, 256);
        } else {
            args.unknown();
        }
    }
    if (!tool::checkNameFits(kTool, instance)) return 1;

    // Every thread started from here on inherits the blocked mask, so the
    // stop signals reach only sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ABinderProcess_setThreadPoolMaxThreadCount(4);
    auto service = ndk::SharedRefBase::make<AudioRemoteService>(rounds,
                                                                static_cast<size_t>(workers));
    gService = service.get();
    std::string error;
    if (!service->startFirstWorker(&error)) {
        std::fprintf(stderr, "%s: cannot start a stream worker: %s\n", kTool, error.c_str());
        return 1;
    }
    const binder_exception_t published = AServiceManager_addService(service->asBinder().get(),
                                                                    instance.c_str());
    if (published != EX_NONE) {
        std::fprintf(stderr, "%s: cannot publish \"%s\": %s\n", kTool, instance.c_str(),
                     tool::exceptionName(published).c_str());
        // The worker waits on the service object: end the process without
        // destroying it under that thread.
        std::fflush(nullptr);
        _exit(1);
    }
    ABinderProcess_startThreadPool();
    say("published " + instance + "; " + std::to_string(rounds) +
        " stream rounds per session, at most " + std::to_string(workers) +
        " stream workers; waiting for clients");
    tool::notifyReady(kTool, "serving " + instance);  // systemd's Type=notify

    int signal = 0;
    sigwait(&stop, &signal);
    say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // Binder threads may be inside calls: end the process without running
    // static destructors under them.
    std::fflush(stdout);
    _exit(0);
}
