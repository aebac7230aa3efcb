// One table of remotes for the interface tests: every test written against
// it (TEST_P over RemoteKind, instantiated with INSTANTIATE_OVER_REMOTES)
// runs with each way a client can hold an object of this process:
//
//   local       the local binder itself: fromBinder gives the object, and
//               calls go straight to it, unmarshalled;
//   in_process  binder_host::makeInProcessRemote: a remote binder whose
//               calls are marshalled and dispatched in this process;
//   socket      a real connection to another process: the object is
//               published here (AServiceManager_addService), a relay
//               process (interface_relay) publishes a binder that sends
//               every transaction on to it, and the client reaches the relay
//               by name. Calls cross two sockets each way, binders and
//               descriptors with them, and are dispatched here on the
//               runtime's serving threads.
//
// The implementations stay in the test process in every case, so a test
// checks what they saw the same way for all three; whatever differs between
// the remotes fails it. What must differ (a local call is not marshalled: the
// implementation gets the caller's own objects) is asked with marshalled().
//
// Every socket remote has its own socket directory (BINDER_SOCKET_DIR, set
// while the Remotes lives); relays are exec'd (this process has threads),
// waited for at most 60 s, and killed and reaped by ~Remotes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include "interface_test_util.h"

extern char** environ;

namespace itest {

enum class RemoteKind { kLocal, kInProcess, kSocket };

inline std::string remoteKindName(const ::testing::TestParamInfo<RemoteKind>& info) {
    switch (info.param) {
        case RemoteKind::kLocal:
            return "local";
        case RemoteKind::kInProcess:
            return "in_process";
        case RemoteKind::kSocket:
            return "socket";
    }
    return "unknown";
}

inline void PrintTo(RemoteKind kind, std::ostream* out) {
    *out << remoteKindName(::testing::TestParamInfo<RemoteKind>(kind, 0));
}

#define INSTANTIATE_OVER_REMOTES(Suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(Remotes, Suite,                                                 \
                             ::testing::Values(::itest::RemoteKind::kLocal,                  \
                                               ::itest::RemoteKind::kInProcess,              \
                                               ::itest::RemoteKind::kSocket),                \
                             ::itest::remoteKindName)

class Remotes {
  public:
    explicit Remotes(RemoteKind kind) : mKind(kind) {
        if (mKind != RemoteKind::kSocket) return;
        char pattern[] = "/tmp/itest-remotes.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        mRoot = pattern;
        setenv("BINDER_SOCKET_DIR", (mRoot + "/sockets").c_str(), 1);
        // Calls that the service makes back to the client's objects arrive on
        // the connection the client opened; its serving threads take them.
        ABinderProcess_startThreadPool();
    }
    ~Remotes() {
        killPeers();
        if (!mRoot.empty()) {
            unsetenv("BINDER_SOCKET_DIR");
            std::error_code ignored;
            std::filesystem::remove_all(mRoot, ignored);
        }
    }
    Remotes(const Remotes&) = delete;
    Remotes& operator=(const Remotes&) = delete;

    RemoteKind kind() const { return mKind; }
    // Calls through what reach() gives are marshalled and dispatched.
    bool marshalled() const { return mKind != RemoteKind::kLocal; }

    // What a client holds for `local`, a local binder of this process (null
    // stays null). Null, with a failure added, when it cannot be made.
    ndk::SpAIBinder reach(const ndk::SpAIBinder& local) {
        if (local.get() == nullptr) return local;
        switch (mKind) {
            case RemoteKind::kLocal:
                return local;
            case RemoteKind::kInProcess:
                return binder_host::makeInProcessRemote(local);
            case RemoteKind::kSocket:
                return relayed(local);
        }
        return ndk::SpAIBinder();
    }

    // The peers of what reach() gave die: relay processes are killed, an
    // in-process remote's peer is killed for testing. False for local.
    bool killPeer(const ndk::SpAIBinder& reached) {
        switch (mKind) {
            case RemoteKind::kLocal:
                return false;
            case RemoteKind::kInProcess:
                return binder_host::killRemoteForTesting(reached.get()) == STATUS_OK;
            case RemoteKind::kSocket:
                killPeers();
                return true;
        }
        return false;
    }

  private:
    ndk::SpAIBinder relayed(const ndk::SpAIBinder& local) {
        const AIBinder_Class* clazz = AIBinder_getClass(local.get());
        if (clazz == nullptr || mRoot.empty()) {
            ADD_FAILURE() << "no class, or no socket directory";
            return ndk::SpAIBinder();
        }
        const std::string n = std::to_string(mRelays.size());
        const std::string target = "itest.target" + n;
        const std::string relay = "itest.relay" + n;
        if (AServiceManager_addService(local.get(), target.c_str()) != EX_NONE) {
            ADD_FAILURE() << "cannot publish " << target;
            return ndk::SpAIBinder();
        }
        std::vector<std::string> words;
        std::istringstream emulator(AUDIOREMOTE_EMULATOR);
        for (std::string word; emulator >> word;) words.push_back(word);
        words.insert(words.end(), {AUDIOREMOTE_RELAY, target, relay,
                                   AIBinder_Class_getDescriptor(clazz)});
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << AUDIOREMOTE_RELAY;
            return ndk::SpAIBinder();
        }
        mRelays.push_back(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            ndk::SpAIBinder found(AServiceManager_checkService(relay.c_str()));
            if (found.get() != nullptr) return found;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                mRelays.back() = -1;
                ADD_FAILURE() << "the relay ended with status " << status;
                return ndk::SpAIBinder();
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the relay did not publish " << relay << " in 60 s";
                return ndk::SpAIBinder();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void killPeers() {
        for (pid_t& pid : mRelays) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    const RemoteKind mKind;
    std::string mRoot;
    std::vector<pid_t> mRelays;
};

// A local binder of a class with `descriptor` that answers every transaction
// with STATUS_UNKNOWN_TRANSACTION, as an object of an older version of the
// interface would, and counts them per code. The counts outlive the binder.
class UnknowingObject {
  public:
    explicit UnknowingObject(const char* descriptor) : mCounts(std::make_shared<Counts>()) {
        binder = ndk::SpAIBinder(AIBinder_new(classFor(descriptor), new std::shared_ptr<Counts>(mCounts)));
        EXPECT_NE(nullptr, binder.get());
    }

    int transactions(transaction_code_t code) const {
        std::lock_guard<std::mutex> lock(mCounts->mutex);
        auto it = mCounts->byCode.find(code);
        return it == mCounts->byCode.end() ? 0 : it->second;
    }

    ndk::SpAIBinder binder;

  private:
    struct Counts {
        std::mutex mutex;
        std::map<transaction_code_t, int> byCode;
    };
    using Data = std::shared_ptr<Counts>;

    static void* onCreate(void* args) { return args; }
    static void onDestroy(void* userData) { delete static_cast<Data*>(userData); }
    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel*,
                                      AParcel*) {
        Data& counts = *static_cast<Data*>(AIBinder_getUserData(binder));
        std::lock_guard<std::mutex> lock(counts->mutex);
        ++counts->byCode[code];
        return STATUS_UNKNOWN_TRANSACTION;
    }
    // One class per descriptor, kept for the process as classes are.
    static AIBinder_Class* classFor(const std::string& descriptor) {
        static std::mutex mutex;
        static auto* const classes = new std::map<std::string, AIBinder_Class*>();  // never freed
        std::lock_guard<std::mutex> lock(mutex);
        auto entry = classes->try_emplace(descriptor, nullptr).first;  // keys stay put
        if (entry->second == nullptr) {
            entry->second = AIBinder_Class_define(entry->first.c_str(), onCreate, onDestroy, onTransact);
        }
        return entry->second;
    }

    std::shared_ptr<Counts> mCounts;
};

}  // namespace itest
