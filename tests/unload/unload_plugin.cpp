// A plugin that uses the libraries: unload_program loads it, takes the
// runtime's functions from it and unloads it again.
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>

#include "unload_api.h"

extern "C" __attribute__((visibility("default"))) const UnloadApi* unload_plugin_api() {
    static const UnloadApi api = {
            AIBinder_Class_define, AIBinder_new,       AIBinder_prepareTransaction,
            AIBinder_transact,     AIBinder_decStrong, AParcel_writeInt32,
            AParcel_readInt32,     AParcel_delete,
            aidl::vendor::tavix::hardware::audioremote::IAudioRemoteConnect::descriptor,
    };
    return &api;
}
