// audioremote-service: an example IAudioRemoteConnect service.
//
//   audioremote-service [--instance NAME] [--count ROUNDS]
//   audioremote-service --help | --version
//
// Publishes itself under NAME (default
// vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default) and serves
// until SIGINT or SIGTERM. For each client that registers a callback it
//   - keeps the callback with a death recipient, so it notices (and logs)
//     when the client process dies;
//   - greets the client with onMsgRecived from inside registerSessionCallback;
//   - then, from a thread of its own, runs ROUNDS stream rounds (default 2):
//     writeStreamBuffer with a shared-memory buffer that holds a frame, and
//     readStreamBuffer with an empty shared-memory buffer that the client
//     fills and the service reads back; then onMsgRecived "stream finished".
// postMsg is answered with the message type as code and the text echoed.
// `binder-tool dump NAME` shows the sessions.
//
// Exit status: 0 after SIGINT or SIGTERM; 1 when it cannot publish; 2 for a
// usage error.
//
// Built only on the public API: the platform headers and the interface
// library, as a service on a device would be (the tools' own headers aside).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

constexpr size_t kCaptureBytes = 4096;

void say(const std::string& line) {
    std::printf("service: %s\n", line.c_str());
    std::fflush(stdout);
}

// Text from a client, quoted for a log line: printable ASCII stays, quotes
// and backslashes are escaped, anything else (line breaks, terminal control
// sequences, bytes beyond ASCII) becomes \xNN, so that a client can neither
// forge a line of the log nor reach the terminal that shows it.
std::string quoted(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out + "\"";
}

// A status for a log line; its message may come from a client.
std::string describe(const ndk::ScopedAStatus& status) {
    return status.isOk() ? "ok" : quoted(status.getDescription());
}

// A shared-memory buffer of `size` bytes holding `text` at its start.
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
    explicit AudioRemoteService(long rounds)
        : mRounds(rounds), mDeath(AIBinder_DeathRecipient_new(onClientDied)) {}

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
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // The cookie is the session id: nothing to free, and a late death
        // of a session already gone finds nothing.
        const binder_status_t linked = AIBinder_linkToDeath(
                callback->asBinder().get(), mDeath.get(), reinterpret_cast<void*>(intptr_t{id}));
        if (linked != STATUS_OK) {
            say("pid " + std::to_string(pid) + " registered a callback that is already dead");
            return ndk::ScopedAStatus::fromStatus(linked);
        }
        std::shared_ptr<IAudioRemoteConnectCallback> replaced;
        int replacedId = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto& [otherId, session] : mSessions) {
                if (session.pid == pid) {
                    replaced = session.callback;
                    replacedId = otherId;
                }
            }
            if (replacedId != 0) endLocked(replacedId);
            mSessions[id] = Session{pid, callback, ended};
        }
        if (replaced != nullptr) {
            AIBinder_unlinkToDeath(replaced->asBinder().get(), mDeath.get(),
                                   reinterpret_cast<void*>(intptr_t{replacedId}));
            say("pid " + std::to_string(pid) + " replaced session " + std::to_string(replacedId));
        }
        say("pid " + std::to_string(pid) + " registered a callback: session " + std::to_string(id));

        // Called while the client still waits for this call: the client runs
        // it on its waiting thread.
        OptResult greeting;
        ndk::ScopedAStatus status = callback->onMsgRecived(
                audioremote_demo::kMsgWelcome, "welcome, session " + std::to_string(id), &greeting);
        say("session " + std::to_string(id) + ": onMsgRecived(welcome) -> " + describe(status));

        std::thread([self = ref<AudioRemoteService>(), id, callback, ended] {
            self->stream(id, callback, *ended);
        }).detach();

        out->code = 0;
        out->message = "registered session " + std::to_string(id);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        const pid_t pid = AIBinder_getCallingPid();
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
        int id = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto& [otherId, session] : mSessions) {
                if (session.pid == pid) {
                    callback = session.callback;
                    id = otherId;
                }
            }
            if (id != 0) endLocked(id);
        }
        if (id == 0) {
            out->code = 1;
            out->message = "no callback registered";
        } else {
            AIBinder_unlinkToDeath(callback->asBinder().get(), mDeath.get(),
                                   reinterpret_cast<void*>(intptr_t{id}));
            out->code = 0;
            out->message = "unregistered session " + std::to_string(id);
        }
        say("pid " + std::to_string(pid) + " unregistered: " + out->message);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        out->code = msgType;
        out->message = "echo: " + msg;
        say("pid " + std::to_string(AIBinder_getCallingPid()) + " postMsg(" +
            std::to_string(msgType) + ", " + quoted(msg) + ") -> code " +
            std::to_string(out->code));
        return ndk::ScopedAStatus::ok();
    }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        std::string text = "audioremote-service: " + std::to_string(mRounds) +
                           " stream rounds per session\n";
        {
            std::lock_guard<std::mutex> lock(mMutex);
            text += "sessions: " + std::to_string(mSessions.size()) + "\n";
            for (const auto& [id, session] : mSessions) {
                text += "  session " + std::to_string(id) + ": pid " + std::to_string(session.pid) +
                        ", callback " +
                        (AIBinder_isAlive(session.callback->asBinder().get()) ? "alive" : "dead") +
                        "\n";
            }
        }
        text += "dump arguments:";
        for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + quoted(args[i]);
        text += numArgs == 0 ? " (none)\n" : "\n";
        const ssize_t n = write(fd, text.data(), text.size());
        return n == static_cast<ssize_t>(text.size()) ? STATUS_OK : STATUS_FAILED_TRANSACTION;
    }

  private:
    // A session's stream stops, between any two of its calls, once `ended`
    // is set: when the session is replaced, unregistered or its client dies.
    struct Session {
        pid_t pid;
        std::shared_ptr<IAudioRemoteConnectCallback> callback;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    static void onClientDied(void* cookie);

    // Ends session `id`: its stream stops at its next call.
    void endLocked(int id) {
        auto it = mSessions.find(id);
        if (it == mSessions.end()) return;
        it->second.ended->store(true);
        mSessions.erase(it);
    }

    // The stream rounds of one session, on a thread of the service's own:
    // these calls are not nested in any call of the client's. Checked before
    // every call: a session that ended gets no more.
    void stream(int id, const std::shared_ptr<IAudioRemoteConnectCallback>& callback,
                const std::atomic<bool>& ended) {
        const std::string session = "session " + std::to_string(id);
        auto stopped = [&] {
            if (!ended.load()) return false;
            say(session + ": stream stopped, the session ended");
            return true;
        };
        for (long round = 1; round <= mRounds; ++round) {
            if (stopped()) return;
            const std::string frame =
                    "frame " + std::to_string(round) + " of " + session + " from the service";
            InfoData playback;
            playback.tag = "playback";
            playback.value = static_cast<int32_t>(round);
            ndk::ScopedFileDescriptor memory = sharedMemory("playback", frame.size(), frame);
            if (memory.get() < 0) {
                say(session + ": cannot make shared memory: " + std::strerror(errno));
                return;
            }
            playback.handle.fds.push_back(std::move(memory));
            playback.handle.ints.push_back(static_cast<int32_t>(frame.size()));
            playback.buffer = {1, 2, 3, 4};
            OptResult played;
            ndk::ScopedAStatus status = callback->writeStreamBuffer(playback, &played);
            if (!status.isOk()) {
                say(session + ": writeStreamBuffer failed: " + describe(status));
                return;
            }
            say(session + ": writeStreamBuffer round " + std::to_string(round) + " -> code " +
                std::to_string(played.code) + " " + quoted(played.message));

            if (stopped()) return;
            InfoData capture;
            capture.tag = "capture";
            capture.value = 0;
            ndk::ScopedFileDescriptor empty = sharedMemory("capture", kCaptureBytes, "");
            if (empty.get() < 0) {
                say(session + ": cannot make shared memory: " + std::strerror(errno));
                return;
            }
            // The service keeps its own descriptor of the buffer; the record
            // carries a duplicate.
            capture.handle.fds.push_back(empty.dup());
            capture.handle.ints.push_back(static_cast<int32_t>(kCaptureBytes));
            OptResult captured;
            status = callback->readStreamBuffer(&capture, &captured);
            if (!status.isOk()) {
                say(session + ": readStreamBuffer failed: " + describe(status));
                return;
            }
            const size_t length =
                    capture.value > 0 ? std::min<size_t>(static_cast<size_t>(capture.value),
                                                         kCaptureBytes)
                                      : 0;
            say(session + ": readStreamBuffer round " + std::to_string(round) + " -> code " +
                std::to_string(captured.code) + ", shared memory now holds " +
                quoted(readShared(empty.get(), length)));
        }
        if (stopped()) return;
        OptResult done;
        ndk::ScopedAStatus status =
                callback->onMsgRecived(audioremote_demo::kMsgStreamDone,
                                       "stream finished after " + std::to_string(mRounds) +
                                               " rounds",
                                       &done);
        say(session + ": stream finished; onMsgRecived -> " + describe(status));
    }

    const long mRounds;
    ndk::ScopedAIBinder_DeathRecipient mDeath;
    std::mutex mMutex;
    int mLastSession = 0;
    std::map<int, Session> mSessions;
};

// The service object lives as long as the process; death notifications find
// it here.
AudioRemoteService* gService = nullptr;

void AudioRemoteService::onClientDied(void* cookie) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lock(gService->mMutex);
        auto it = gService->mSessions.find(id);
        if (it == gService->mSessions.end()) return;
        pid = it->second.pid;
        gService->endLocked(id);
    }
    say("client pid " + std::to_string(pid) + " died; dropped session " + std::to_string(id));
}

constexpr const char* kTool = "audioremote-service";

// The help text, with the default instance name in its place.
std::string helpText() {
    return std::string(
                   "usage: audioremote-service [--instance NAME] [--count ROUNDS]\n"
                   "       audioremote-service --help | --version\n"
                   "  -i, --instance NAME  publish under NAME (default ") +
           audioremote_demo::kDefaultInstance +
           ")\n"
           "  -n, --count ROUNDS   stream rounds per session, 0 to 1000 (default 2)\n"
           "Serves until SIGINT or SIGTERM.\n"
           "Exit status: 0 stopped by a signal; 1 cannot publish; 2 usage error.\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string help = helpText();
    tool::Arguments args(kTool, help.c_str(), argc, argv);
    std::string instance = audioremote_demo::kDefaultInstance;
    long rounds = 2;
    while (args.next()) {
        if (args.is("--instance", "-i")) {
            instance = args.name("NAME");
        } else if (args.is("--count", "-n")) {
            rounds = args.number("ROUNDS", 0, 1000);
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
    auto service = ndk::SharedRefBase::make<AudioRemoteService>(rounds);
    gService = service.get();
    const binder_exception_t published = AServiceManager_addService(service->asBinder().get(),
                                                                    instance.c_str());
    if (published != EX_NONE) {
        std::fprintf(stderr, "%s: cannot publish \"%s\": %s\n", kTool, instance.c_str(),
                     tool::exceptionName(published).c_str());
        return 1;
    }
    ABinderProcess_startThreadPool();
    say("published " + instance + "; " + std::to_string(rounds) +
        " stream rounds per session; waiting for clients");
    tool::notifyReady(kTool, "serving " + instance);  // systemd's Type=notify

    int signal = 0;
    sigwait(&stop, &signal);
    say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // Binder threads may be inside calls: end the process without running
    // static destructors under them.
    std::fflush(stdout);
    _exit(0);
}
