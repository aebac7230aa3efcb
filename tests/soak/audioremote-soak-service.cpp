// audioremote-soak-service: the service of the soak run (started by
// audioremote-soak, not by hand).
//
// Publishes an IAudioRemoteConnect under soak::kInstance and
// - keeps one registered callback per client process, each with a death link
//   of its own, and accounts for every link: it must end either run once by
//   its recipient or unlinked, never both, never twice (a link's record goes
//   when it ends, so a recipient that runs for a link without a record ran
//   twice or after its unlink);
// - answers postMsg: kEcho, kRoundTrip (calls the caller's callback inside
//   the call, with descriptors both ways), and the driver's kStats,
//   kClientGone, kLongLived, kClientStarted and kFdList;
// - calls every registered callback from threads of its own (not nested in
//   any call), with InfoData descriptors both ways, and checks each outcome:
//   OK with the expected result, or STATUS_DEAD_OBJECT from a client that is
//   gone.
// SIGTERM ends it: it unlinks what is left, runs LeakSanitizer's check where
// there is one, and exits 0 when none of its checks failed.
//
//   audioremote-soak-service --board PATH [--call-timeout SECONDS] [--pushers N] [--seed N]
#include <malloc.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <set>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnect.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnectCallback.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "audioremote-soak.h"

namespace {

using aidl::vendor::tavix::hardware::audioremote::BnAudioRemoteConnect;
using aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnectCallback;
using aidl::vendor::tavix::hardware::audioremote::InfoData;
using aidl::vendor::tavix::hardware::audioremote::OptResult;
using soak::CallGuard;
using soak::fail;

using Callback = std::shared_ptr<IAudioRemoteConnectCallback>;

void* cookieOf(uint64_t link) { return reinterpret_cast<void*>(static_cast<uintptr_t>(link)); }

class SoakService : public BnAudioRemoteConnect {
  public:
    SoakService() : mRecipient(AIBinder_DeathRecipient_new(&SoakService::onDied)) {}

    ndk::ScopedAStatus registerSessionCallback(const Callback& callback, OptResult* out) override {
        counters().served.fetch_add(1, std::memory_order_relaxed);
        const pid_t pid = AIBinder_getCallingPid();
        out->code = soak::kResultOk;
        if (callback == nullptr) {
            // The client sends its callback always; it arrives empty when
            // the client dies before the interface query that makes the
            // proxy is answered. So only a client that was not killed is at
            // fault, which the driver asks (null_live) at the end.
            std::lock_guard<std::mutex> lock(mMutex);
            mNullFrom.insert(pid);
            if (mLongLived.count(pid) != 0) fail("long-lived client %d registered a null callback", pid);
            out->code = soak::kResultFailed;
            return ndk::ScopedAStatus::ok();
        }
        // The record exists before the link, so a recipient that runs at once
        // finds it.
        uint64_t link;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            link = mNextLink++;
            mLinks[link].pid = pid;
        }
        ndk::SpAIBinder binder = callback->asBinder();
        const binder_status_t st = AIBinder_linkToDeath(binder.get(), mRecipient.get(), cookieOf(link));
        if (st != STATUS_OK) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLinks.erase(link);
            // STATUS_DEAD_OBJECT: the client died during its own call.
            if (st != STATUS_DEAD_OBJECT) fail("linkToDeath for pid %d returned %d", pid, st);
            return ndk::ScopedAStatus::ok();
        }
        counters().links.fetch_add(1, std::memory_order_relaxed);
        counters().registrations.fetch_add(1, std::memory_order_relaxed);
        Session old;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mLinksMade;
            // Without its record the link has run already: the client is gone.
            auto record = mLinks.find(link);
            if (record != mLinks.end()) {
                record->second.linked = true;
                auto it = mSessions.find(pid);
                if (it != mSessions.end()) old = std::move(it->second);
                mSessions[pid] = Session{callback, link};
            }
        }
        if (old.callback != nullptr) unlink(old);
        out->message = "registered";
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus unRegisterSessionCallback(OptResult* out) override {
        counters().served.fetch_add(1, std::memory_order_relaxed);
        const pid_t pid = AIBinder_getCallingPid();
        Session session;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mSessions.find(pid);
            if (it != mSessions.end()) {
                session = std::move(it->second);
                mSessions.erase(it);
            }
        }
        if (session.callback != nullptr) unlink(session);
        out->code = soak::kResultOk;
        out->message = session.callback != nullptr ? "unregistered" : "none";
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus postMsg(int32_t msgType, const std::string& msg, OptResult* out) override {
        counters().served.fetch_add(1, std::memory_order_relaxed);
        const pid_t caller = AIBinder_getCallingPid();
        out->code = soak::kResultOk;
        switch (msgType) {
            case soak::kEcho:
                out->code = msgType;
                out->message = msg;
                break;
            case soak::kRoundTrip:
                roundTrip(caller, static_cast<uint32_t>(std::strtoul(msg.c_str(), nullptr, 10)), out);
                break;
            case soak::kStats:
                out->message = stats();
                break;
            case soak::kClientGone: {
                std::lock_guard<std::mutex> lock(mMutex);
                mGone.insert(static_cast<pid_t>(std::atoi(msg.c_str())));
                break;
            }
            case soak::kLongLived: {
                std::lock_guard<std::mutex> lock(mMutex);
                mLongLived.insert(static_cast<pid_t>(std::atoi(msg.c_str())));
                break;
            }
            case soak::kClientStarted: {
                // A new process may have the pid of one killed before.
                const pid_t pid = static_cast<pid_t>(std::atoi(msg.c_str()));
                std::lock_guard<std::mutex> lock(mMutex);
                mGone.erase(pid);
                mNullFrom.erase(pid);
                break;
            }
            case soak::kFdList:
                out->message = soak::listFds();
                break;
            default:
                fail("pid %d sent unknown message type %d", caller, msgType);
                out->code = soak::kResultFailed;
        }
        return ndk::ScopedAStatus::ok();
    }

    // One thread's share of the calls the service makes on its own: every
    // registered callback, in turn, until stop.
    void push(uint64_t seed, const std::atomic<bool>& stop) {
        soak::Random random(seed);
        while (!stop.load()) {
            std::vector<Callback> callbacks;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                for (auto& [pid, session] : mSessions) callbacks.push_back(session.callback);
            }
            if (callbacks.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            for (const Callback& callback : callbacks) {
                if (stop.load()) break;
                const uint32_t seq = nextSeq();
                switch (random.below(3)) {
                    case 0:
                        callWrite(callback, seq);
                        break;
                    case 1:
                        callRead(callback, seq);
                        break;
                    default:
                        callMsg(callback, seq);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random.below(2000)));
        }
    }

    // Unlinks every session, as a service that ends would.
    void endSessions() {
        std::map<pid_t, Session> sessions;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            sessions.swap(mSessions);
        }
        for (auto& [pid, session] : sessions) unlink(session);
    }

    static void setInstance(SoakService* service) { sInstance = service; }

  private:
    struct Session {
        Callback callback;
        uint64_t link = 0;
    };
    // A link that has not ended: neither run by its recipient nor unlinked.
    struct LinkRecord {
        pid_t pid = 0;
        bool linked = false;  // linkToDeath returned OK
    };

    static soak::Counters& counters() { return *soak::myCounters(); }
    uint32_t nextSeq() { return mSeq.fetch_add(1, std::memory_order_relaxed); }

    // Removes the session's link. STATUS_NAME_NOT_FOUND means its recipient
    // has run or is running now; the record shows which at the end.
    void unlink(Session& session) {
        ndk::SpAIBinder binder = session.callback->asBinder();
        const binder_status_t st =
                AIBinder_unlinkToDeath(binder.get(), mRecipient.get(), cookieOf(session.link));
        std::lock_guard<std::mutex> lock(mMutex);
        auto record = mLinks.find(session.link);
        if (st == STATUS_OK) {
            if (record == mLinks.end()) {
                fail("link %llu was unlinked after its recipient ran",
                     static_cast<unsigned long long>(session.link));
                return;
            }
            mLinks.erase(record);
            ++mLinksUnlinked;
            counters().unlinks.fetch_add(1, std::memory_order_relaxed);
        } else if (st != STATUS_NAME_NOT_FOUND) {
            fail("unlinkToDeath for link %llu returned %d", static_cast<unsigned long long>(session.link),
                 st);
        }
    }

    static void onDied(void* cookie) {
        sInstance->died(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cookie)));
    }

    void died(uint64_t link) {
        counters().linkFires.fetch_add(1, std::memory_order_relaxed);
        Session dropped;  // released outside the lock
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mLinks.find(link);
        if (it == mLinks.end()) {
            fail("a death recipient ran for link %llu, which had ended (run or unlinked) or "
                 "was never made",
                 static_cast<unsigned long long>(link));
            return;
        }
        const pid_t pid = it->second.pid;
        mLinks.erase(it);
        ++mLinksRun;
        if (mLongLived.count(pid) != 0) {
            fail("the death recipient of long-lived client %d ran while it lives", pid);
        }
        auto session = mSessions.find(pid);
        if (session != mSessions.end() && session->second.link == link) {
            dropped = std::move(session->second);
            mSessions.erase(session);
        }
    }

    // The outcome of one call on a callback: true for OK with `resultOk`;
    // false for STATUS_DEAD_OBJECT (the client is gone, which is no error)
    // and for everything else (an error).
    bool outcome(const ndk::ScopedAStatus& status, const Callback& callback, bool resultOk,
                 const char* what, const OptResult& result) {
        counters().calls.fetch_add(1, std::memory_order_relaxed);
        if (status.isOk()) {
            if (!resultOk) {
                fail("%s answered code %d \"%s\"", what, result.code, result.message.c_str());
                return false;
            }
            counters().ok.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (soak::isDead(status)) {
            counters().dead.fetch_add(1, std::memory_order_relaxed);
            if (AIBinder_isAlive(callback->asBinder().get())) {
                fail("%s returned STATUS_DEAD_OBJECT while its binder is alive", what);
            }
            return false;
        }
        fail("%s returned %s", what, status.getDescription().c_str());
        return false;
    }

    bool callWrite(const Callback& callback, uint32_t seq) {
        const std::string n = std::to_string(seq);
        InfoData data;
        data.tag = "w:" + n;
        data.value = static_cast<int32_t>(seq);
        data.handle.fds.push_back(soak::memfdWith("svc:w:" + n));
        data.handle.fds.push_back(soak::pipeWith("svc-pipe:" + n));
        data.handle.ints = {static_cast<int32_t>(seq), 2};
        data.buffer = soak::pattern(seq, seq % 2048);
        if (data.handle.fds[0].get() < 0 || data.handle.fds[1].get() < 0) return false;
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("service writeStreamBuffer");
            status = callback->writeStreamBuffer(data, &result);
        }
        counters().fdsSent.fetch_add(2, std::memory_order_relaxed);
        return outcome(status, callback, result.code == soak::kResultOk, "writeStreamBuffer", result);
    }

    bool callRead(const Callback& callback, uint32_t seq) {
        const std::string n = std::to_string(seq);
        InfoData data;
        data.tag = "r:" + n;
        data.value = static_cast<int32_t>(seq);
        data.handle.fds.push_back(soak::memfdWith("svc:r:" + n));
        data.handle.ints = {static_cast<int32_t>(seq), 1};
        data.buffer = soak::pattern(seq + 7, seq % 1024);
        if (data.handle.fds[0].get() < 0) return false;
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("service readStreamBuffer");
            status = callback->readStreamBuffer(&data, &result);
        }
        counters().fdsSent.fetch_add(1, std::memory_order_relaxed);
        if (!outcome(status, callback, result.code == soak::kResultOk, "readStreamBuffer", result)) {
            return false;
        }
        // What the client put into the record must come back intact.
        const bool shape = data.tag == "c:" + n && data.value == -static_cast<int32_t>(seq) &&
                           data.handle.fds.size() == 2 &&
                           data.handle.ints == std::vector<int32_t>{static_cast<int32_t>(seq), 3} &&
                           data.buffer == soak::pattern(seq + 1, 64);
        if (!shape) {
            fail("readStreamBuffer %u came back with tag \"%s\", value %d, %zu descriptors", seq,
                 data.tag.c_str(), data.value, data.handle.fds.size());
            return false;
        }
        const std::string memfd = soak::memfdText(data.handle.fds[0].get());
        const std::string pipe = soak::pipeText(data.handle.fds[1].get());
        if (memfd != "cli:r:" + n || pipe != "cli-pipe:" + n) {
            fail("readStreamBuffer %u: the client's descriptors hold \"%s\" and \"%s\"", seq,
                 memfd.c_str(), pipe.c_str());
            return false;
        }
        counters().fdsChecked.fetch_add(2, std::memory_order_relaxed);
        return true;
    }

    bool callMsg(const Callback& callback, uint32_t seq) {
        const std::string text = "m:" + std::to_string(seq);
        OptResult result;
        ndk::ScopedAStatus status;
        {
            CallGuard guard("service onMsgRecived");
            status = callback->onMsgRecived(soak::kEcho, text, &result);
        }
        return outcome(status, callback, result.code == soak::kEcho && result.message == text,
                       "onMsgRecived", result);
    }

    void roundTrip(pid_t caller, uint32_t seq, OptResult* out) {
        Callback callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mSessions.find(caller);
            if (it != mSessions.end()) callback = it->second.callback;
        }
        if (callback == nullptr) {
            out->code = soak::kResultNoSession;
            return;
        }
        // These run on the caller's waiting thread, nested in its postMsg.
        const bool ok = callWrite(callback, seq) && callRead(callback, seq);
        out->code = ok ? soak::kResultOk : soak::kResultFailed;
    }

    std::string stats() {
        const int fds = soak::countFds();
#if defined(__GLIBC__)
        // Free memory goes back to the system first, from every arena, so
        // that the figure is what the process uses (and has lost), not what
        // the allocator keeps cached for its threads.
        ::malloc_trim(0);
#endif
        const long rss = soak::rssKb();
        const long long heap = soak::heapBytes();
        int threads = 0;
        if (DIR* dir = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(dir)) threads += e->d_name[0] != '.' ? 1 : 0;
            ::closedir(dir);
        }
        size_t open = 0, pending = 0, nullLive = 0, sessions;
        uint64_t made, run, unlinked;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            sessions = mSessions.size();
            made = mLinksMade;
            run = mLinksRun;
            unlinked = mLinksUnlinked;
            for (pid_t pid : mNullFrom) nullLive += mGone.count(pid) == 0 ? 1 : 0;
            for (auto& [link, r] : mLinks) {
                if (!r.linked) continue;
                ++open;
                if (mGone.count(r.pid) != 0) ++pending;
            }
        }
        char text[512];
        std::snprintf(text, sizeof text,
                      "fds=%d rss_kb=%ld heap=%lld threads=%d sessions=%zu links=%llu run=%llu "
                      "unlinked=%llu open=%zu pending=%zu null_live=%zu errors=%llu",
                      fds, rss, heap, threads, sessions, static_cast<unsigned long long>(made),
                      static_cast<unsigned long long>(run), static_cast<unsigned long long>(unlinked),
                      open, pending, nullLive, static_cast<unsigned long long>(soak::localErrors().load()));
        return text;
    }

    static SoakService* sInstance;

    ndk::ScopedAIBinder_DeathRecipient mRecipient;
    std::atomic<uint32_t> mSeq{1};
    std::mutex mMutex;
    std::map<pid_t, Session> mSessions;  // by client process
    std::map<uint64_t, LinkRecord> mLinks;  // links that have not ended
    uint64_t mNextLink = 1;
    uint64_t mLinksMade = 0;
    uint64_t mLinksRun = 0;
    uint64_t mLinksUnlinked = 0;
    std::set<pid_t> mGone;       // clients the driver killed and reaped
    std::set<pid_t> mLongLived;  // clients that are never killed
    std::set<pid_t> mNullFrom;   // clients whose callback arrived empty
};

SoakService* SoakService::sInstance = nullptr;

}  // namespace

int main(int argc, char** argv) {
    soak::Args args(argc, argv);
    const auto unknown = args.unknown({"board", "call-timeout", "pushers", "seed"});
    if (args.bad() || !unknown.empty() || !args.has("board")) {
        std::fprintf(stderr,
                     "usage: %s --board PATH [--call-timeout SECONDS] [--pushers N] [--seed N]\n",
                     argv[0]);
        return soak::kExitUsage;
    }
    soak::processName() = "service";
    // A failed close of an owned descriptor is reported through syslog; send
    // it to stderr too, where the driver looks for it.
    ::openlog("audioremote-soak-service", LOG_PERROR | LOG_PID, LOG_USER);

    // SIGTERM is taken by sigwait below; blocked before any thread starts, so
    // that no other thread receives it.
    const sigset_t term = soak::blockSigterm();

    soak::Board* board = soak::mapBoard(args.text("board"), false, 0);
    if (board == nullptr) return soak::kExitFailed;
    soak::myCounters() = &board->slot[board->slots];
    soak::myCounters()->processes.fetch_add(1);
    soak::note("pid %d", ::getpid());
    soak::Watchdog::instance().start(std::chrono::seconds(args.number("call-timeout", 30)));

#if defined(__GLIBC__)
    // One malloc arena for all threads. glibc otherwise makes up to eight
    // per core, and each keeps some hundreds of KiB of pages that hold a few
    // live blocks, so the resident figure would follow the machine's core
    // count instead of what the service holds. With one arena, and
    // malloc_trim before each reading, the figure measures the service.
    ::mallopt(M_ARENA_MAX, 1);
#endif
    ABinderProcess_startThreadPool();
    auto service = ndk::SharedRefBase::make<SoakService>();
    SoakService::setInstance(service.get());
    const binder_exception_t published = AServiceManager_addService(service->asBinder().get(), soak::kInstance);
    if (published != EX_NONE) {
        fail("addService returned %d", published);
        ::_exit(soak::kExitFailed);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    const uint64_t seed = static_cast<uint64_t>(args.number("seed", 1));
    for (long long i = 0; i < args.number("pushers", 2); ++i) {
        pushers.emplace_back([&service, &stop, seed, i] { service->push(seed * 31 + i, stop); });
    }

    int signal = 0;
    while (sigwait(&term, &signal) != 0) {
    }
    stop = true;
    for (std::thread& t : pushers) t.join();
    service->endSessions();
    soak::checkLeaksNow();
    ::_exit(soak::localErrors().load() == 0 ? soak::kExitOk : soak::kExitFailed);
}
