// Binder objects, classes, references and transactions.
//
// An AIBinder is a binder object, local (made by AIBinder_new in this
// process) or remote (a reference to an object in another process). Objects
// are strong-counted: whoever receives an AIBinder* from a function that says
// "new strong reference" owns one count and drops it with AIBinder_decStrong.
// Every function is thread-safe, takes no ownership unless it says so, and
// never throws.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

// One-way: no reply. To a remote binder the call returns once it is handed
// over; the calls to one object then run one at a time, in the order they
// were sent, and one that fails is logged by the receiving process, never
// reported to the caller. A local object runs it at once on the caller's
// thread.
enum { FLAG_ONEWAY = 0x01 };

// User transaction codes are FIRST_CALL_TRANSACTION..LAST_CALL_TRANSACTION,
// both included. The runtime uses codes outside that range for its own
// purposes (ping, dump, interface query, shell command, clients), never
// inside it.
enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

typedef struct AIBinder AIBinder;
typedef struct AIBinder_Weak AIBinder_Weak;
// An interface: a descriptor and its callbacks. Lives until the process ends.
typedef struct AIBinder_Class AIBinder_Class;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
// `in` is positioned at the first argument (behind the interface token).
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);

// --- Classes -----------------------------------------------------------------

// A new class, or null if any argument is null. The descriptor is copied.
BINDER_HOST_EXPORT AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                                         AIBinder_Class_onCreate onCreate,
                                                         AIBinder_Class_onDestroy onDestroy,
                                                         AIBinder_Class_onTransact onTransact);
BINDER_HOST_EXPORT void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
BINDER_HOST_EXPORT void AIBinder_Class_setHandleShellCommand(
        AIBinder_Class* clazz, AIBinder_handleShellCommand handleShellCommand);
BINDER_HOST_EXPORT const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);
// Names the class's methods for trace lines, slow-call lines and listings of
// calls in flight: entry i names the method of code FIRST_CALL_TRANSACTION + i.
// The array and its strings are not copied and must outlive the class (that
// is, the process); a null entry leaves its code unnamed. Set it before
// objects of the class exist. A null class, or a null array with a non-zero
// length, changes nothing.
BINDER_HOST_EXPORT void AIBinder_Class_setTransactionCodeToFunctionNameMap(
        AIBinder_Class* clazz, const char** codeToFunction, size_t length);
// The method name the class's map gives `code`; null for a code outside it,
// an unnamed entry or a null class.
BINDER_HOST_EXPORT const char* AIBinder_Class_getFunctionName(AIBinder_Class* clazz,
                                                              transaction_code_t code);

// --- Objects -----------------------------------------------------------------

// A new local object of `clazz`: calls onCreate(args) and keeps the result as
// user data. Returns one strong reference for the caller; null for a null
// class. When the last strong reference goes, onDestroy(userData) runs and the
// object is freed; weak references then promote to null.
BINDER_HOST_EXPORT AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

BINDER_HOST_EXPORT bool AIBinder_isRemote(const AIBinder* binder);
// Always true for a local object; false once a remote object's process died.
BINDER_HOST_EXPORT bool AIBinder_isAlive(const AIBinder* binder);
// STATUS_OK for a live object.
BINDER_HOST_EXPORT binder_status_t AIBinder_ping(AIBinder* binder);
// A local object calls its class's dump callback (STATUS_OK when none is set);
// a remote one forwards the descriptor and the arguments to its process.
BINDER_HOST_EXPORT binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args,
                                                 uint32_t numArgs);

BINDER_HOST_EXPORT void AIBinder_incStrong(AIBinder* binder);
BINDER_HOST_EXPORT void AIBinder_decStrong(AIBinder* binder);
// The number of strong references; -1 for null. For debugging only.
BINDER_HOST_EXPORT int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// False for a null binder or class. A local object: true only for its own
// class. A remote object: true when its descriptor equals the class's (asked
// of the object's process once) and no other class was associated before.
BINDER_HOST_EXPORT bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
BINDER_HOST_EXPORT const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// A local object's user data; null for a remote object.
BINDER_HOST_EXPORT void* AIBinder_getUserData(AIBinder* binder);

// An order over objects, for use in maps.
BINDER_HOST_EXPORT bool AIBinder_lt(const AIBinder* lhs, const AIBinder* rhs);

// --- Weak references ------------------------------------------------------------

// A new weak reference, or null for a null binder.
BINDER_HOST_EXPORT AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
// Null accepted.
BINDER_HOST_EXPORT void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A new strong reference, or null once the object is gone.
BINDER_HOST_EXPORT AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

// --- Transactions ------------------------------------------------------------------

// Makes a request parcel bound to `binder` into *in (owned by the caller
// until handed to AIBinder_transact). When the binder has a class the parcel
// starts with the class's interface token, which the receiving side checks
// for every user code before onTransact runs (STATUS_BAD_TYPE when missing or
// wrong).
BINDER_HOST_EXPORT binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Always takes over *in (it comes back null). On success *out is a new reply
// parcel positioned at its start, owned by the caller. STATUS_BAD_VALUE when
// *in was not prepared for this binder or `flags` holds a flag other than
// FLAG_ONEWAY and the stability flags; otherwise the transport status.
BINDER_HOST_EXPORT binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code,
                                                     AParcel** in, AParcel** out,
                                                     binder_flags_t flags);

// Inside a transaction from another process, the caller's ids; else this
// process's own.
BINDER_HOST_EXPORT uid_t AIBinder_getCallingUid(void);
BINDER_HOST_EXPORT pid_t AIBinder_getCallingPid(void);

// --- Death notifications -------------------------------------------------------------

BINDER_HOST_EXPORT AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
        AIBinder_DeathRecipient_onBinderDied onBinderDied);
// Null accepted. Links made with the recipient are removed.
BINDER_HOST_EXPORT void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);
// onBinderDied(cookie) runs once for this link when the remote object's
// process dies. STATUS_INVALID_OPERATION on a local object, STATUS_DEAD_OBJECT
// on an object that is already dead.
BINDER_HOST_EXPORT binder_status_t AIBinder_linkToDeath(AIBinder* binder,
                                                        AIBinder_DeathRecipient* recipient,
                                                        void* cookie);
// STATUS_NAME_NOT_FOUND when no such link exists.
BINDER_HOST_EXPORT binder_status_t AIBinder_unlinkToDeath(AIBinder* binder,
                                                          AIBinder_DeathRecipient* recipient,
                                                          void* cookie);

#ifdef __cplusplus
}  // extern "C"
#endif
