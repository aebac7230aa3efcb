// Loads unload_plugin (argv[1]), makes a binder of its own class through the
// runtime functions the plugin gives, unloads the plugin, and then checks
// that the libraries are still loaded and that a transaction on the binder
// and its release still run. Exits 0 when all held, else names the step.
//
// The binder is made and first used on a thread that ends before the
// unload: a thread that used the runtime keeps it loaded (its thread-local
// destructors) for as long as the thread lives, which would hide the fault.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "unload_api.h"

namespace {

constexpr transaction_code_t kDouble = FIRST_CALL_TRANSACTION;
bool gDestroyed = false;

void* onCreate(void* args) { return args; }
void onDestroy(void*) { gDestroyed = true; }
binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out);

const UnloadApi* gApi = nullptr;
const AIBinder_Class* gClass = nullptr;  // classes are never freed: kept reachable

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    if (code != kDouble) return STATUS_UNKNOWN_TRANSACTION;
    int32_t value = 0;
    const binder_status_t status = gApi->readInt32(in, &value);
    return status != STATUS_OK ? status : gApi->writeInt32(out, 2 * value);
}

// The binder's answer to kDouble of `value`, or -1.
int32_t doubled(AIBinder* binder, int32_t value) {
    AParcel* in = nullptr;
    if (gApi->prepareTransaction(binder, &in) != STATUS_OK) return -1;
    gApi->writeInt32(in, value);
    AParcel* out = nullptr;
    int32_t result = -1;
    if (gApi->transact(binder, kDouble, &in, &out, 0) == STATUS_OK) gApi->readInt32(out, &result);
    gApi->deleteParcel(out);
    return result;
}

int fail(const char* what) {
    std::fprintf(stderr, "unload_program: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: unload_program PLUGIN");
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) return fail(dlerror());
    auto api = reinterpret_cast<UnloadApiFunction>(dlsym(plugin, "unload_plugin_api"));
    if (api == nullptr) return fail("the plugin has no unload_plugin_api");
    gApi = api();
    AIBinder* binder = nullptr;
    int32_t first = -1;
    std::thread([&] {
        // The class's descriptor is copied: the plugin's string may go.
        const std::string descriptor = gApi->descriptor;
        gClass = gApi->classDefine(descriptor.c_str(), onCreate, onDestroy, onTransact);
        binder = gClass != nullptr ? gApi->newBinder(gClass, nullptr) : nullptr;
        if (binder != nullptr) first = doubled(binder, 21);
    }).join();
    if (binder == nullptr) return fail("cannot make a binder");
    if (first != 42) return fail("the first transaction failed");

    if (dlclose(plugin) != 0) return fail(dlerror());
    const std::string names = LIBRARY_NAMES;
    for (size_t at = 0; at <= names.size();) {
        size_t end = names.find(':', at);
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(at, end - at);
        void* still = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (still == nullptr) {
            return fail((name + " was unloaded with the plugin").c_str());
        }
        dlclose(still);
        at = end + 1;
    }
    if (doubled(binder, 50) != 100) return fail("a transaction after the unload failed");
    gApi->decStrong(binder);
    if (!gDestroyed) return fail("the binder was not destroyed on its release");
    return 0;
}
