// A service process that stands for a binder of another process: the
// cross-process remote of the interface tests (interface_remotes.h).
//
//   interface_relay <target instance> <relay instance> <descriptor>
//
// Waits (at most 60 s) for <target instance>, publishes under <relay
// instance> a binder of class <descriptor> and serves until it is killed.
// Every transaction that reaches it is sent on to the target with the same
// code, and the target's reply (or failure) comes back unchanged; a dump is
// sent on too. Binders and descriptors inside the parcels are carried as the
// transport carries them: a binder of the test process arrives there as a
// remote reference through this process. Uses only the public platform API.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>

namespace {

void* keepTarget(void* target) { return target; }
void forget(void* /*target*/) {}

AIBinder* targetOf(AIBinder* relay) { return static_cast<AIBinder*>(AIBinder_getUserData(relay)); }

binder_status_t relayTransaction(AIBinder* relay, transaction_code_t code, const AParcel* in,
                                 AParcel* out) {
    AIBinder* target = targetOf(relay);
    AParcel* request = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(target, &request);
    if (status != STATUS_OK) return status;
    const int32_t start = AParcel_getDataPosition(in);
    status = AParcel_appendFrom(in, request, start, AParcel_getDataSize(in) - start);
    if (status != STATUS_OK) {
        AParcel_delete(request);
        return status;
    }
    AParcel* reply = nullptr;
    status = AIBinder_transact(target, code, &request, &reply, FLAG_PRIVATE_VENDOR);
    if (status == STATUS_OK) status = AParcel_appendFrom(reply, out, 0, AParcel_getDataSize(reply));
    AParcel_delete(reply);
    return status;
}

binder_status_t relayDump(AIBinder* relay, int fd, const char** args, uint32_t numArgs) {
    return AIBinder_dump(targetOf(relay), fd, args, numArgs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: interface_relay <target> <relay> <descriptor>\n");
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    AIBinder* target = nullptr;
    while ((target = AServiceManager_checkService(argv[1])) == nullptr) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "interface_relay: no service %s\n", argv[1]);
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    AIBinder_Class* clazz = AIBinder_Class_define(argv[3], keepTarget, forget, relayTransaction);
    if (clazz == nullptr || !AIBinder_associateClass(target, clazz)) {
        std::fprintf(stderr, "interface_relay: %s is no %s\n", argv[1], argv[3]);
        return 4;
    }
    AIBinder_Class_setOnDump(clazz, relayDump);
    AIBinder* relay = AIBinder_new(clazz, target);
    AIBinder_markVintfStability(relay);
    if (AServiceManager_addService(relay, argv[2]) != EX_NONE) {
        std::fprintf(stderr, "interface_relay: cannot publish %s\n", argv[2]);
        return 5;
    }
    ABinderProcess_joinThreadPool();
    return 6;
}
