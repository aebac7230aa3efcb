// audioremote-soak-client: a client of the soak run (started by
// audioremote-soak, not by hand).
//
// Finds the soak service with AServiceManager_waitForService, links to its
// death, registers a callback, and calls it from several threads: kEcho
// messages of every size up to a few hundred KiB, kRoundTrip (the service
// calls this client's callback inside the call, with descriptors both
// ways), and now and then registers its callback again or unregisters and
// registers it. Its callback checks every record and descriptor that the
// service sends, nested or from the service's own threads, and answers with
// descriptors of its own.
//
// Every call must return OK with the expected result, or STATUS_DEAD_OBJECT
// while the service is gone (its binder no longer alive). After
// STATUS_DEAD_OBJECT the client waits for its link to the service to run
// (exactly once), waits for the service again and registers again.
//
// SIGTERM (sent to long-lived clients at the end) stops the threads; the
// client unregisters, releases the service, checks that its descriptor
// count is back where it started, runs LeakSanitizer's check where there is
// one, and exits 0 when none of its checks failed.
//
//   audioremote-soak-client --board PATH --slot N [--threads N] [--seed N]
//                           [--call-timeout SECONDS] [--long-lived]
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "audioremote-soak.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using soak::CallGuard;
using soak::fail;

soak::Counters& counters() { return *soak::myCounters(); }

// Parses "<prefix><n>" into n; false when the text has another form.
bool parseSeq(const std::string& text, const char* prefix, uint32_t* seq) {
    const size_t len = std::strlen(prefix);
    if (text.compare(0, len, prefix) != 0 || text.size() == len) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + len, &end, 10);
    if (*end != '\0') return false;
    *seq = static_cast<uint32_t>(value);
    return true;
}

class Callback : public BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(InfoData* data, OptResult* out) override {
        counters().served.fetch_add(1, std::memory_order_relaxed);
        uint32_t seq = 0;
        out->code = soak::kResultFailed;
        if (!parseSeq(data->tag, "r:", &seq)) {
            fail("readStreamBuffer got tag \"%s\"", data->tag.c_str());
            return ndk::ScopedAStatus::ok();
        }
        const std::string n = std::to_string(seq);
        const bool shape = data->value == static_cast<int32_t>(seq) && data->handle.fds.size() == 1 &&
                           data->handle.ints == std::vector<int32_t>{static_cast<int32_t>(seq), 1} &&
                           data->buffer == soak::pattern(seq + 7, seq % 1024);
        if (!shape) {
            fail("readStreamBuffer %u: value %d, %zu descriptors, %zu ints, %zu bytes", seq,
                 data->value, data->handle.fds.size(), data->handle.ints.size(), data->buffer.size());
            return ndk::ScopedAStatus::ok();
        }
        const std::string text = soak::memfdText(data->handle.fds[0].get());
        if (text != "svc:r:" + n) {
            fail("readStreamBuffer %u: the descriptor holds \"%s\"", seq, text.c_str());
            return ndk::ScopedAStatus::ok();
        }
        counters().fdsChecked.fetch_add(1, std::memory_order_relaxed);
        // The record goes back changed, with descriptors of this process.
        std::vector<ndk::ScopedFileDescriptor> fds;
        fds.push_back(soak::memfdWith("cli:r:" + n));
        fds.push_back(soak::pipeWith("cli-pipe:" + n));
        if (fds[0].get() < 0 || fds[1].get() < 0) return ndk::ScopedAStatus::ok();
        data->tag = "c:" + n;
        data->value = -static_cast<int32_t>(seq);
        data->handle.fds = std::move(fds);
        data->handle.ints = {static_cast<int32_t>(seq), 3};
        data->buffer = soak::pattern(seq + 1, 64);
        counters().fdsSent.fetch_add(2, std::memory_order_relaxed);
        out->code = soak::kResultOk;
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus writeStreamBuffer(const InfoData& data, OptResult* out) override {
        counters().served.fetch_add(1, std::memory_order_relaxed);
        uint32_t seq = 0;
        out->code = soak::kResultFailed;
        if (!parseSeq(data.tag, "w:", &seq)) {
            fail("writeStreamBuffer got tag \"%s\"", data.tag.c_str());
            return ndk::ScopedAStatus::ok();
        }
        const std::string n = std::to_string(seq);
        const bool shape = data.value == static_cast<int32_t>(seq) && data.handle.fds.size() == 2 &&
                           data.handle.ints == std::vector<int32_t>{static_cast<int32_t>(seq), 2} &&
                           data.buffer == soak::pattern(seq, seq % 2048);
        if (!shape) {
            fail("writeStreamBuffer %u: value %d, %zu descriptors, %zu ints, %zu bytes", seq,
                 data.value, data.handle.fds.size(), data.handle.ints.size(), data.buffer.size());
            return ndk::ScopedAStatus::ok();
        }
        const std::string memfd = soak::memfdText(data.handle.fds[0].get());
        const std::string pipe = soak::pipeText(data.handle.fds[1].get());
        if (memfd != "svc:w:" + n || pipe != "svc-pipe:" + n) {
            fail("writeStreamBuffer %u: the descriptors hold \"%s\" and \"%s\"", seq, memfd.c_str(),
                 pipe.c_str());
            return ndk::ScopedAStatus::ok();
        }
        counters().fdsChecked.fetch_add(2, std::memory_order_relaxed);
        out->code = soak::kResultOk;
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg, OptResult* out) override {
        counters().served.fetch_add(1, std::memory_order_relaxed);
        out->code = msgType;
        out->message = msg;
        return ndk::ScopedAStatus::ok();
    }
};

// One link to one incarnation of the service. Kept until the process ends:
// its recipient may run at any time until then.
struct ServiceLink {
    std::atomic<int> fired{0};
};

// The incarnation of the service that the threads call now.
struct Current {
    std::shared_ptr<IAudioRemoteConnect> service;
    ndk::SpAIBinder binder;
    ServiceLink* link = nullptr;
    uint64_t generation = 0;
};

class Client {
  public:
    Client(unsigned threads, uint64_t seed)
        : mThreads(threads),
          mSeed(seed),
          mRecipient(AIBinder_DeathRecipient_new(&Client::onServiceDied)),
          mCallback(ndk::SharedRefBase::make<Callback>()) {}

    // Runs until stop(): keeps the threads supplied with a live, registered
    // service.
    void run() {
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < mThreads; ++i) workers.emplace_back([this, i] { work(i); });
        uint64_t generation = 0;
        while (!stopped()) {
            Current next;
            if (!connect(&next)) continue;
            next.generation = ++generation;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mCurrent = next;
            }
            mCv.notify_all();
            waitForDeath(next);
            // On stop the service stays current, for finish() to unregister.
            std::lock_guard<std::mutex> lock(mMutex);
            if (next.link->fired.load() != 0 && mCurrent.generation == next.generation) {
                mCurrent = Current();
            }
        }
        for (std::thread& t : workers) t.join();
        finish();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCv.notify_all();
    }

  private:
    bool stopped() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStop;
    }

    static void onServiceDied(void* cookie) {
        auto* link = static_cast<ServiceLink*>(cookie);
        const int fired = link->fired.fetch_add(1) + 1;
        counters().linkFires.fetch_add(1, std::memory_order_relaxed);
        if (fired > 1) fail("the death recipient of one link to the service ran %d times", fired);
        sInstance->mCv.notify_all();
    }

    // Waits for the service, links to its death and registers the callback.
    // False when the service died on the way (or stop was asked).
    bool connect(Current* next) {
        ndk::SpAIBinder binder;
        {
            CallGuard guard("waitForService");
            binder.set(AServiceManager_waitForService(soak::kInstance));
        }
        if (binder.get() == nullptr) {
            fail("waitForService returned null");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        }
        std::shared_ptr<IAudioRemoteConnect> service;
        {
            CallGuard guard("fromBinder");
            service = IAudioRemoteConnect::fromBinder(binder);
        }
        if (service == nullptr) {
            // fromBinder asks the peer; a service that died meanwhile answers nothing.
            if (AIBinder_isAlive(binder.get())) fail("fromBinder of the live service is empty");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }
        mLinks.push_back(std::make_unique<ServiceLink>());
        ServiceLink* link = mLinks.back().get();
        const binder_status_t linked = AIBinder_linkToDeath(binder.get(), mRecipient.get(), link);
        if (linked == STATUS_DEAD_OBJECT) return false;
        if (linked != STATUS_OK) {
            fail("linkToDeath on the service returned %d", linked);
            return false;
        }
        counters().links.fetch_add(1, std::memory_order_relaxed);
        next->service = service;
        next->binder = binder;
        next->link = link;
        if (!registerCallback(*next)) {
            waitForDeath(*next);
            return false;
        }
        return true;
    }

    // True when the callback is registered; false when the service is dead.
    bool registerCallback(const Current& current) {
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("registerSessionCallback");
            status = current.service->registerSessionCallback(mCallback, &result);
        }
        if (!outcome(status, current, result.code == soak::kResultOk, "registerSessionCallback")) {
            return false;
        }
        counters().registrations.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Until the link to this incarnation has run (or stop). Once the binder
    // is no longer alive the recipient must follow; the watchdog bounds the
    // wait from then on.
    void waitForDeath(const Current& current) {
        std::unique_ptr<CallGuard> guard;
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStop && current.link->fired.load() == 0) {
            if (guard == nullptr && !AIBinder_isAlive(current.binder.get())) {
                guard = std::make_unique<CallGuard>("the service's death recipient");
            }
            mCv.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // Counts one call's outcome. True for OK with `resultOk`. False for
    // STATUS_DEAD_OBJECT (an error unless the service's binder is dead) and
    // for anything else (an error).
    bool outcome(const ndk::ScopedAStatus& status, const Current& current, bool resultOk,
                 const char* what) {
        counters().calls.fetch_add(1, std::memory_order_relaxed);
        if (status.isOk()) {
            if (!resultOk) {
                fail("%s gave an unexpected result", what);
                return false;
            }
            counters().ok.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (soak::isDead(status)) {
            counters().dead.fetch_add(1, std::memory_order_relaxed);
            if (AIBinder_isAlive(current.binder.get())) {
                fail("%s returned STATUS_DEAD_OBJECT while the service's binder is alive", what);
            }
            return false;
        }
        fail("%s returned %s", what, status.getDescription().c_str());
        return false;
    }

    // The service the threads should call, waiting for one; false on stop.
    bool currentService(Current* current) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [this] { return mStop || mCurrent.service != nullptr; });
        if (mStop) return false;
        *current = mCurrent;
        return true;
    }

    // After STATUS_DEAD_OBJECT: until another incarnation is current (or stop).
    void waitForNext(uint64_t generation) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [&] {
            return mStop || (mCurrent.service != nullptr && mCurrent.generation != generation);
        });
    }

    void work(unsigned index) {
        soak::Random random(mSeed * 1000003 + index);
        Current current;
        while (currentService(&current)) {
            const uint64_t choice = random.below(100);
            bool alive;
            if (choice < 60) {
                alive = echo(current, random);
            } else if (choice < 94) {
                alive = roundTrip(current);
            } else if (choice < 98) {
                alive = registerCallback(current);
            } else {
                alive = unregisterAndRegister(current);
            }
            if (!alive && !AIBinder_isAlive(current.binder.get())) waitForNext(current.generation);
        }
    }

    bool echo(const Current& current, soak::Random& random) {
        // Mostly small; some larger than a socket's buffer, so that they
        // cross in several writes and reads.
        const uint64_t kind = random.below(100);
        const size_t size = kind < 90 ? random.below(257) : kind < 99 ? random.below(16385) : 300000;
        std::string text(size, 'a');
        for (size_t i = 0; i < size; i += 61) text[i] = static_cast<char>('a' + random.below(26));
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("postMsg kEcho");
            status = current.service->postMsg(soak::kEcho, text, &result);
        }
        return outcome(status, current, result.code == soak::kEcho && result.message == text,
                       "postMsg kEcho");
    }

    bool roundTrip(const Current& current) {
        const uint32_t seq = mSeq.fetch_add(1, std::memory_order_relaxed);
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("postMsg kRoundTrip");
            status = current.service->postMsg(soak::kRoundTrip, std::to_string(seq), &result);
        }
        // No session: another thread of this client is between unregistering
        // and registering again.
        const bool expected = result.code == soak::kResultOk || result.code == soak::kResultNoSession;
        const bool ok = outcome(status, current, expected, "postMsg kRoundTrip");
        if (ok && result.code == soak::kResultNoSession) {
            counters().noSession.fetch_add(1, std::memory_order_relaxed);
        }
        return ok;
    }

    bool unregisterAndRegister(const Current& current) {
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("unRegisterSessionCallback");
            status = current.service->unRegisterSessionCallback(&result);
        }
        if (!outcome(status, current, result.code == soak::kResultOk, "unRegisterSessionCallback")) {
            return false;
        }
        return registerCallback(current);
    }

    // After stop: unregister from a live service, release it, and check that
    // the descriptors are back where they started.
    void finish() {
        Current current;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            current = mCurrent;
            mCurrent = Current();
        }
        if (current.service != nullptr && AIBinder_isAlive(current.binder.get())) {
            OptResult result;
            ndk::ScopedAStatus status;
            {
                CallGuard guard("unRegisterSessionCallback at the end");
                status = current.service->unRegisterSessionCallback(&result);
            }
            outcome(status, current, result.code == soak::kResultOk, "unRegisterSessionCallback");
            const binder_status_t st =
                    AIBinder_unlinkToDeath(current.binder.get(), mRecipient.get(), current.link);
            if (st == STATUS_OK) {
                counters().unlinks.fetch_add(1, std::memory_order_relaxed);
            } else if (st != STATUS_NAME_NOT_FOUND || current.link->fired.load() == 0) {
                fail("unlinkToDeath on the service returned %d", st);
            }
        }
        current = Current();
    }

  public:
    static Client* sInstance;

  private:
    const unsigned mThreads;
    const uint64_t mSeed;
    ndk::ScopedAIBinder_DeathRecipient mRecipient;
    const std::shared_ptr<Callback> mCallback;
    std::vector<std::unique_ptr<ServiceLink>> mLinks;  // touched by run() only
    std::atomic<uint32_t> mSeq{1};

    std::mutex mMutex;
    std::condition_variable mCv;
    bool mStop = false;
    Current mCurrent;
};

Client* Client::sInstance = nullptr;

// Polls until this process's descriptor count is `expected` again: the
// connection to the service closes once neither side holds references to
// the other's objects, which takes a message from the service.
void checkDescriptorsBack(int expected) {
    CallGuard guard("descriptors back to their start");
    int now = soak::countFds();
    for (int i = 0; i < 500 && now != expected; ++i) {  // 25 s, within the watchdog's limit
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = soak::countFds();
    }
    if (now != expected) {
        fail("%d descriptors open at the end, %d at the start: %s", now, expected,
             soak::listFds().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    soak::Args args(argc, argv);
    const auto unknown = args.unknown({"board", "slot", "threads", "seed", "call-timeout", "long-lived"});
    if (args.bad() || !unknown.empty() || !args.has("board") || !args.has("slot")) {
        std::fprintf(stderr,
                     "usage: %s --board PATH --slot N [--threads N] [--seed N] "
                     "[--call-timeout SECONDS] [--long-lived]\n",
                     argv[0]);
        return soak::kExitUsage;
    }
    const long long slot = args.number("slot", 0);
    const bool longLived = args.has("long-lived");
    soak::processName() = "client " + std::to_string(slot) + (longLived ? " (long-lived)" : "");
    ::openlog("audioremote-soak-client", LOG_PERROR | LOG_PID, LOG_USER);

    const sigset_t term = soak::blockSigterm();

    soak::Board* board = soak::mapBoard(args.text("board"), false, 0);
    if (board == nullptr) return soak::kExitFailed;
    if (slot < 0 || static_cast<uint64_t>(slot) >= board->slots) {
        std::fprintf(stderr, "soak-error: slot %lld is not on the board\n", slot);
        return soak::kExitUsage;
    }
    soak::myCounters() = &board->slot[slot];
    soak::myCounters()->processes.fetch_add(1);
    soak::note("pid %d", ::getpid());
    soak::Watchdog::instance().start(std::chrono::seconds(args.number("call-timeout", 30)));

    // Callbacks that the service makes from its own threads are served by the pool.
    ABinderProcess_startThreadPool();
    const int startFds = soak::countFds();

    Client* client = new Client(static_cast<unsigned>(args.number("threads", 4)),
                                static_cast<uint64_t>(args.number("seed", 1)));
    Client::sInstance = client;
    std::thread signals([client, &term] {
        int signal = 0;
        while (sigwait(&term, &signal) != 0) {
        }
        client->stop();
    });
    client->run();
    signals.join();
    // The client object stays: the runtime's threads may still call its
    // callback until the service has released it.
    checkDescriptorsBack(startFds);
    soak::checkLeaksNow();
    ::_exit(soak::localErrors().load() == 0 ? soak::kExitOk : soak::kExitFailed);
}
