// What unload_plugin hands to unload_program: the runtime's functions, as
// the plugin's own links resolved them.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

struct UnloadApi {
    decltype(&AIBinder_Class_define) classDefine;
    decltype(&AIBinder_new) newBinder;
    decltype(&AIBinder_prepareTransaction) prepareTransaction;
    decltype(&AIBinder_transact) transact;
    decltype(&AIBinder_decStrong) decStrong;
    decltype(&AParcel_writeInt32) writeInt32;
    decltype(&AParcel_readInt32) readInt32;
    decltype(&AParcel_delete) deleteParcel;
    // The interface library's descriptor of IAudioRemoteConnect.
    const char* descriptor;
};

using UnloadApiFunction = const UnloadApi* (*)();
