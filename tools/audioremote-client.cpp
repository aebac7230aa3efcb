// audioremote-client: an example client of IAudioRemoteConnect.
//
//   audioremote-client [--instance NAME] [--count MESSAGES] [--timeout SECONDS]
//
// Waits for the service NAME (default
// vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default), registers a
// callback, posts MESSAGES messages (default 3) and prints each reply, then
// waits for the service's stream rounds to finish on the callback,
// unregisters and exits. Every call the callback receives is printed: the
// greeting, the writeStreamBuffer frames (read from the shared memory they
// carry) and the readStreamBuffer requests (answered by writing into their
// shared memory). What the service sends is printed escaped and cut to a
// bounded prefix (tool_text.h), as the service logs what clients send.
//
// SECONDS (default 10) bounds every wait: for the service to appear, for each
// call to return, and for the stream to finish.
//
// Exit status: 0 when every call succeeded and the stream finished; 1
// otherwise (service not usable, a failed call, the service died, the stream
// did not finish); 2 for a usage error; 3 when finding the service or a call
// did not finish within SECONDS.
//
// Built only on the public API: the platform headers and the interface
// library, as a client on a device would be (the tools' own headers aside).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "audioremote_demo.h"
#include "tool_args.h"
#include "tool_deadline.h"
#include "tool_lookup.h"
#include "tool_status.h"
#include "tool_text.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;

void say(const std::string& line) {
    std::printf("client: %s\n", line.c_str());
    std::fflush(stdout);
}

using tool::quotedText;

// A status for a line of output; its message may come from the service.
std::string describe(const ndk::ScopedAStatus& status) {
    return status.isOk() ? "ok" : quotedText(status.getDescription());
}

std::string result(const OptResult& r) {
    return "code " + std::to_string(r.code) + " " + quotedText(r.message);
}

// What the service has told the callback so far; main waits on it.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool greeted = false;
    bool streamDone = false;
    bool serviceDied = false;
    int frames = 0;
    int captures = 0;
    bool failed = false;
};

class Callback : public BnAudioRemoteConnectCallback {
  public:
    explicit Callback(Progress* progress) : mProgress(progress) {}

    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    OptResult* out) override {
        say(std::string("callback onMsgRecived(") + std::to_string(msgType) + ", " +
            quotedText(msg) + ")");
        {
            std::lock_guard<std::mutex> lock(mProgress->mutex);
            if (msgType == audioremote_demo::kMsgWelcome) mProgress->greeted = true;
            if (msgType == audioremote_demo::kMsgStreamDone) mProgress->streamDone = true;
        }
        mProgress->changed.notify_all();
        out->code = 0;
        out->message = "got it";
        return ndk::ScopedAStatus::ok();
    }

    // The frame is in the shared memory of the handle's first descriptor; its
    // length is the handle's first int. The record closes the descriptor
    // when the call is over.
    ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        if (data.handle.fds.empty() || data.handle.ints.empty() || data.handle.ints[0] < 0) {
            return fail(out, "writeStreamBuffer without a shared-memory buffer");
        }
        std::string frame(static_cast<size_t>(data.handle.ints[0]), '\0');
        const ssize_t n = pread(data.handle.fds[0].get(), frame.data(), frame.size(), 0);
        if (n < 0) return fail(out, std::string("cannot read the buffer: ") + std::strerror(errno));
        frame.resize(static_cast<size_t>(n));
        say("callback writeStreamBuffer: tag " + quotedText(data.tag) + ", value " +
            std::to_string(data.value) + ", " + std::to_string(data.handle.fds.size()) +
            " descriptor(s), " + std::to_string(data.buffer.size()) +
            " buffer bytes; shared memory holds " + quotedText(frame));
        {
            std::lock_guard<std::mutex> lock(mProgress->mutex);
            ++mProgress->frames;
        }
        out->code = 0;
        out->message = "played " + std::to_string(frame.size()) + " bytes";
        return ndk::ScopedAStatus::ok();
    }

    // Fills the shared memory of the handle's first descriptor (its size is
    // the handle's first int) and reports the length in `value`.
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        if (data->handle.fds.empty() || data->handle.ints.empty() || data->handle.ints[0] <= 0) {
            return fail(out, "readStreamBuffer without a shared-memory buffer");
        }
        const size_t size = static_cast<size_t>(data->handle.ints[0]);
        struct stat st{};
        if (fstat(data->handle.fds[0].get(), &st) != 0 || static_cast<size_t>(st.st_size) < size) {
            return fail(out, "the buffer is smaller than announced");
        }
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                            data->handle.fds[0].get(), 0);
        if (memory == MAP_FAILED) {
            return fail(out, std::string("cannot map the buffer: ") + std::strerror(errno));
        }
        int captures;
        {
            std::lock_guard<std::mutex> lock(mProgress->mutex);
            captures = ++mProgress->captures;
        }
        const std::string text = "capture " + std::to_string(captures) + " from client pid " +
                                 std::to_string(getpid());
        const size_t length = std::min(text.size(), size);
        std::memcpy(memory, text.data(), length);
        munmap(memory, size);
        data->value = static_cast<int32_t>(length);
        say("callback readStreamBuffer: tag " + quotedText(data->tag) + ", wrote " +
            quotedText(text.substr(0, length)) + " into its shared memory");
        out->code = 0;
        out->message = "captured " + std::to_string(length) + " bytes";
        return ndk::ScopedAStatus::ok();
    }

  private:
    ndk::ScopedAStatus fail(OptResult* out, const std::string& why) {
        say("callback error: " + why);
        {
            std::lock_guard<std::mutex> lock(mProgress->mutex);
            mProgress->failed = true;
        }
        mProgress->changed.notify_all();
        out->code = -1;
        out->message = why;
        return ndk::ScopedAStatus::ok();
    }

    Progress* const mProgress;
};

constexpr const char* kTool = "audioremote-client";

// The help text, with the default instance name in its place.
std::string helpText() {
    return std::string(
                   "usage: audioremote-client [--instance NAME] [--count MESSAGES] "
                   "[--timeout SECONDS]\n"
                   "       audioremote-client --help | --version\n"
                   "  -i, --instance NAME     the service to use (default ") +
           audioremote_demo::kDefaultInstance +
           ")\n"
           "  -n, --count MESSAGES    messages to post, 0 to 1000 (default 3)\n"
           "  -t, --timeout SECONDS   the longest wait, 1 to 3600 (default 10): for the\n"
           "                          service to appear, for each call, for the stream\n"
           "Its lines name the interface's methods as the interface spells them\n"
           "(onMsgRecived, unRegisterSessionCallback; docs/interface.md).\n"
           "Exit status: 0 success; 1 a failed call or stream; 2 usage error; 3 timed out.\n";
}

// Never destroyed: the pool's threads may still run a callback while the
// process exits, and they must not find the state gone.
Progress& gProgress = *new Progress;

void onServiceDied(void*) {
    say("the service died");
    {
        std::lock_guard<std::mutex> lock(gProgress.mutex);
        gProgress.serviceDied = true;
    }
    gProgress.changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string help = helpText();
    tool::Arguments args(kTool, help.c_str(), argc, argv);
    std::string instance = audioremote_demo::kDefaultInstance;
    long count = 3;
    long timeout = 10;
    while (args.next()) {
        if (args.is("--instance", "-i")) {
            instance = args.name("NAME");
        } else if (args.is("--count", "-n")) {
            count = args.number("MESSAGES", 0, 1000);
        } else if (args.is("--timeout", "-t")) {
            timeout = args.number("SECONDS", 1, 3600);
        } else {
            args.unknown();
        }
    }
    const std::optional<std::chrono::seconds> limit = std::chrono::seconds(timeout);
    // Every call below may meet a service that never answers (a stopped
    // process): each runs within the time limit.
    auto bounded = [&](const std::string& what, auto call) {
        return tool::finishWithin(kTool, limit, what, call);
    };

    if (!tool::checkLookup(kTool, instance, true)) return 1;

    // The service calls the callback from its own threads; those calls need
    // threads here to run on.
    ABinderProcess_startThreadPool();

    say("waiting for " + instance);
    ndk::SpAIBinder binder = bounded("waiting for the service " + instance, [&] {
        return ndk::SpAIBinder(AServiceManager_waitForService(instance.c_str()));
    });
    std::shared_ptr<IAudioRemoteConnect> service =
            bounded("waiting for " + instance + " to say its interface",
                    [&] { return IAudioRemoteConnect::fromBinder(binder); });
    if (service == nullptr) {
        say(binder.get() == nullptr ? "cannot wait for " + instance
                                    : "that service is not an IAudioRemoteConnect");
        return 1;
    }
    ndk::ScopedAIBinder_DeathRecipient death(AIBinder_DeathRecipient_new(onServiceDied));
    AIBinder_linkToDeath(binder.get(), death.get(), nullptr);
    int32_t version = 0;
    ndk::ScopedAStatus status = bounded("waiting for getInterfaceVersion to return",
                                        [&] { return service->getInterfaceVersion(&version); });
    say("connected; interface version " + std::to_string(version) + " (" + describe(status) + ")");
    bool ok = status.isOk();

    auto callback = ndk::SharedRefBase::make<Callback>(&gProgress);
    OptResult registered;
    status = bounded("waiting for registerSessionCallback to return",
                     [&] { return service->registerSessionCallback(callback, &registered); });
    say("registerSessionCallback -> " + (status.isOk() ? result(registered) : describe(status)));
    ok = ok && status.isOk() && registered.code == 0;

    for (long i = 1; ok && i <= count; ++i) {
        const std::string text = "hello #" + std::to_string(i);
        OptResult reply;
        status = bounded("waiting for postMsg to return", [&] {
            return service->postMsg(static_cast<int32_t>(i), text, &reply);
        });
        say("postMsg(" + std::to_string(i) + ", " + quotedText(text) + ") -> " +
            (status.isOk() ? result(reply) : describe(status)));
        ok = status.isOk();
    }

    if (ok) {
        std::unique_lock<std::mutex> lock(gProgress.mutex);
        const bool finished = gProgress.changed.wait_for(lock, std::chrono::seconds(timeout), [] {
            return gProgress.streamDone || gProgress.serviceDied || gProgress.failed;
        });
        if (!finished) say("the stream did not finish within " + std::to_string(timeout) + " s");
        ok = gProgress.streamDone && gProgress.greeted && !gProgress.failed &&
             !gProgress.serviceDied;
    }

    if (AIBinder_isAlive(binder.get())) {
        OptResult unregistered;
        status = bounded("waiting for unRegisterSessionCallback to return",
                         [&] { return service->unRegisterSessionCallback(&unregistered); });
        say("unRegisterSessionCallback -> " +
            (status.isOk() ? result(unregistered) : describe(status)));
        ok = ok && status.isOk() && unregistered.code == 0;
    }
    AIBinder_unlinkToDeath(binder.get(), death.get(), nullptr);

    int frames, captures;
    {
        std::lock_guard<std::mutex> lock(gProgress.mutex);
        frames = gProgress.frames;
        captures = gProgress.captures;
    }
    say(std::string(ok ? "done" : "FAILED") + ": " + std::to_string(count) + " message(s), " +
        std::to_string(frames) + " frame(s) played, " + std::to_string(captures) +
        " capture(s) written");
    return ok ? 0 : 1;
}
