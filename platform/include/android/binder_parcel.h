// Parcels: the container of a transaction's data.
//
// A parcel is a byte buffer with a data position, plus the binder objects and
// file descriptors written into it. Every write appends at the data position,
// overwriting what lies there and growing the data as needed; every read
// consumes from it. Positions and sizes are int32 byte counts.
//
// Reads past the end of the data fail with STATUS_NOT_ENOUGH_DATA; a failed
// read leaves its target untouched and the position where it was. A declared
// length larger than what the parcel still holds fails before any allocator
// callback is called. A parcel owns the references and descriptors it holds:
// deleting it releases the binders and closes the descriptors.
//
// A parcel is used by one thread at a time.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AIBinder AIBinder;
typedef struct AParcel AParcel;

// --- Lifetime and position ------------------------------------------------------

BINDER_HOST_EXPORT AParcel* AParcel_create(void);
// Null accepted.
BINDER_HOST_EXPORT void AParcel_delete(AParcel* parcel);
// Empties the parcel (data, objects, descriptors) and sets the position to 0.
BINDER_HOST_EXPORT binder_status_t AParcel_reset(AParcel* parcel);

BINDER_HOST_EXPORT int32_t AParcel_getDataSize(const AParcel* parcel);
BINDER_HOST_EXPORT int32_t AParcel_getDataPosition(const AParcel* parcel);
// A negative position is STATUS_BAD_VALUE. A position past the end is
// accepted: reads there fail, and a write there first fills the gap with zeros.
BINDER_HOST_EXPORT binder_status_t AParcel_setDataPosition(const AParcel* parcel,
                                                           int32_t position);
// Appends `size` bytes of `from` starting at `start`, with the objects in that
// range (binders gain a reference, descriptors are duplicated), at the data
// position of `to`. STATUS_BAD_VALUE for a range outside `from` or one that
// cuts through an object.
BINDER_HOST_EXPORT binder_status_t AParcel_appendFrom(const AParcel* from, AParcel* to,
                                                      int32_t start, int32_t size);

// Copies `len` bytes of data from offset `start` into `buffer`.
// STATUS_INVALID_OPERATION when the parcel holds binders or descriptors,
// STATUS_BAD_VALUE when the range is outside the data.
BINDER_HOST_EXPORT binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer,
                                                   size_t start, size_t len);
// Replaces the parcel's content with `len` bytes from `buffer` (no objects),
// position 0.
BINDER_HOST_EXPORT binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer,
                                                     size_t len);

// --- Scalars ------------------------------------------------------------------------

BINDER_HOST_EXPORT binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeFloat(AParcel* parcel, float value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeDouble(AParcel* parcel, double value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeChar(AParcel* parcel, char16_t value);
BINDER_HOST_EXPORT binder_status_t AParcel_writeByte(AParcel* parcel, int8_t value);

BINDER_HOST_EXPORT binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readFloat(const AParcel* parcel, float* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readDouble(const AParcel* parcel, double* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readChar(const AParcel* parcel, char16_t* value);
BINDER_HOST_EXPORT binder_status_t AParcel_readByte(const AParcel* parcel, int8_t* value);

// --- Strings ------------------------------------------------------------------------

// Called once the length is known. For a string, `length` is the byte count
// plus one for the terminator, or -1 for a null string; for an array, the
// element count, or -1 for a null array. Returns false to refuse; otherwise
// hands back storage of that many elements (not used for -1).
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);

// Writes `length` bytes of UTF-8. A null `string` with length -1 writes a
// null string. Text that is not valid UTF-8 is refused with STATUS_BAD_VALUE.
BINDER_HOST_EXPORT binder_status_t AParcel_writeString(AParcel* parcel, const char* string,
                                                       int32_t length);
// For a null string the allocator is called with -1 and a refusal gives
// STATUS_UNEXPECTED_NULL; otherwise it is called with the byte length plus
// one, a refusal gives STATUS_NO_MEMORY, and the runtime fills the bytes and
// the terminator. A declared length beyond the data, below -1, or text that is
// not valid UTF-8, fails before the allocator is called.
BINDER_HOST_EXPORT binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                                      AParcel_stringAllocator allocator);

// --- Arrays -------------------------------------------------------------------------

// Array allocators get the element count, -1 for a null array. Refusing a
// null array gives STATUS_UNEXPECTED_NULL, refusing any other STATUS_NO_MEMORY.
typedef bool (*AParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);
typedef bool (*AParcel_int32ArrayAllocator)(void* arrayData, int32_t length, int32_t** outBuffer);
typedef bool (*AParcel_uint32ArrayAllocator)(void* arrayData, int32_t length,
                                             uint32_t** outBuffer);
typedef bool (*AParcel_int64ArrayAllocator)(void* arrayData, int32_t length, int64_t** outBuffer);
typedef bool (*AParcel_uint64ArrayAllocator)(void* arrayData, int32_t length,
                                             uint64_t** outBuffer);
typedef bool (*AParcel_floatArrayAllocator)(void* arrayData, int32_t length, float** outBuffer);
typedef bool (*AParcel_doubleArrayAllocator)(void* arrayData, int32_t length, double** outBuffer);
typedef bool (*AParcel_charArrayAllocator)(void* arrayData, int32_t length, char16_t** outBuffer);

// Null data with length -1 writes a null array; a negative length otherwise,
// or null data with a positive length, is STATUS_BAD_VALUE.
BINDER_HOST_EXPORT binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData,
                                                          int32_t length);
BINDER_HOST_EXPORT binder_status_t AParcel_writeInt32Array(AParcel* parcel,
                                                           const int32_t* arrayData,
                                                           int32_t length);
BINDER_HOST_EXPORT binder_status_t AParcel_writeUint32Array(AParcel* parcel,
                                                            const uint32_t* arrayData,
                                                            int32_t length);
BINDER_HOST_EXPORT binder_status_t AParcel_writeInt64Array(AParcel* parcel,
                                                           const int64_t* arrayData,
                                                           int32_t length);
BINDER_HOST_EXPORT binder_status_t AParcel_writeUint64Array(AParcel* parcel,
                                                            const uint64_t* arrayData,
                                                            int32_t length);
BINDER_HOST_EXPORT binder_status_t AParcel_writeFloatArray(AParcel* parcel, const float* arrayData,
                                                           int32_t length);
BINDER_HOST_EXPORT binder_status_t AParcel_writeDoubleArray(AParcel* parcel,
                                                            const double* arrayData,
                                                            int32_t length);
BINDER_HOST_EXPORT binder_status_t AParcel_writeCharArray(AParcel* parcel,
                                                          const char16_t* arrayData,
                                                          int32_t length);

BINDER_HOST_EXPORT binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                                         AParcel_byteArrayAllocator allocator);
BINDER_HOST_EXPORT binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                                          AParcel_int32ArrayAllocator allocator);
BINDER_HOST_EXPORT binder_status_t AParcel_readUint32Array(const AParcel* parcel, void* arrayData,
                                                           AParcel_uint32ArrayAllocator allocator);
BINDER_HOST_EXPORT binder_status_t AParcel_readInt64Array(const AParcel* parcel, void* arrayData,
                                                          AParcel_int64ArrayAllocator allocator);
BINDER_HOST_EXPORT binder_status_t AParcel_readUint64Array(const AParcel* parcel, void* arrayData,
                                                           AParcel_uint64ArrayAllocator allocator);
BINDER_HOST_EXPORT binder_status_t AParcel_readFloatArray(const AParcel* parcel, void* arrayData,
                                                          AParcel_floatArrayAllocator allocator);
BINDER_HOST_EXPORT binder_status_t AParcel_readDoubleArray(const AParcel* parcel, void* arrayData,
                                                           AParcel_doubleArrayAllocator allocator);
BINDER_HOST_EXPORT binder_status_t AParcel_readCharArray(const AParcel* parcel, void* arrayData,
                                                         AParcel_charArrayAllocator allocator);

// --- Objects ------------------------------------------------------------------------

// Null allowed. The parcel holds its own strong reference until it is deleted.
BINDER_HOST_EXPORT binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
// *binder becomes a new strong reference for the caller, or null.
// STATUS_BAD_TYPE when the data at the position is not a binder object.
BINDER_HOST_EXPORT binder_status_t AParcel_readStrongBinder(const AParcel* parcel,
                                                            AIBinder** binder);

// The parcel keeps its own duplicate of `fd`; a negative fd writes a null
// descriptor. STATUS_BAD_VALUE when `fd` cannot be duplicated.
BINDER_HOST_EXPORT binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd);
// *fd becomes a new descriptor owned by the caller, or -1 for a null one.
// STATUS_BAD_TYPE when the data at the position is not a descriptor object.
BINDER_HOST_EXPORT binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel,
                                                                    int* fd);

// The header that starts every reply. Writing a status that carries a
// transport failure writes nothing and returns that failure's code.
BINDER_HOST_EXPORT binder_status_t AParcel_writeStatusHeader(AParcel* parcel,
                                                             const AStatus* status);
// *status becomes a new status owned by the caller.
BINDER_HOST_EXPORT binder_status_t AParcel_readStatusHeader(const AParcel* parcel,
                                                            AStatus** status);

#ifdef __cplusplus
}  // extern "C"
#endif
