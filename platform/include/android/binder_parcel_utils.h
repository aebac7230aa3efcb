// C++ helpers for reading and writing parcels (namespace ndk).
//
//   std::string s;
//   binder_status_t st = ndk::AParcel_readString(parcel, &s);  // a null string fails
//   st = ndk::AParcel_writeData(parcel, record);  // marker 1, then the record
//
// Every function returns the first failing platform call's status. Readers
// work in place: on failure the target holds what the failing reader left.
// Vectors are an int32 element count (-1 for null) followed by the elements; a
// count larger than the parcel could hold fails with STATUS_NOT_ENOUGH_DATA
// before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

namespace ndk {

// --- allocators ------------------------------------------------------------------------

// Fills a std::string; refuses null.
inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    // The length counts the terminating zero, so even an empty string arrives as 1. That leaves -1
    // for null, and any value of 0 or below is refused before the string is touched.
    if (length <= 0) return false;
    std::string* str = static_cast<std::string*>(stringData);
    // "abc" arrives as length 4 and the string is sized to 3. The fourth byte the platform copies
    // is the zero, which lands on the terminator std::string already keeps behind its last
    // character.
    str->resize(static_cast<size_t>(length) - 1);
    *buffer = &(*str)[0];
    return true;
}

// Fills a std::optional<std::string>; null gives std::nullopt.
inline bool AParcel_nullableStdStringAllocator(void* stringData, int32_t length, char** buffer) {
    // The void pointer carries no type, so this cast holds only if the reader was handed a
    // std::optional<std::string>*. Pairing this allocator with a plain std::string target would
    // corrupt it.
    auto* str = static_cast<std::optional<std::string>*>(stringData);
    // Null has to be recognised before the general length test below, which would refuse -1
    // together with 0 and the other negative lengths. The buffer is left alone here because a null
    // string has no characters to copy.
    if (length == -1) {
        *str = std::nullopt;
        return true;
    }
    if (length <= 0) return false;
    str->emplace(static_cast<size_t>(length) - 1, '\0');
    *buffer = &(**str)[0];
    return true;
}

// Resizes a std::vector<T> to exactly `length` elements; refuses null.
template <typename T>
bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
    // Unlike the string allocators, 0 is accepted: arrays have no terminator, so 0 is simply an
    // empty vector. A negative length, including -1 for null, is refused and leaves the vector as
    // it was.
    if (length < 0) return false;
    std::vector<T>* vec = static_cast<std::vector<T>*>(vectorData);
    vec->resize(static_cast<size_t>(length));
    *outBuffer = vec->data();
    return true;
}

// Resizes a std::optional<std::vector<T>>; null gives std::nullopt.
template <typename T>
bool AParcel_nullableStdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
    auto* vec = static_cast<std::optional<std::vector<T>>*>(vectorData);
    if (length == -1) {
        *vec = std::nullopt;
        return true;
    }
    if (length < 0) return false;
    // Builds a new vector of value-initialised elements, so nothing of an earlier value survives,
    // whereas the plain allocator above resizes in place. A length of 0 gives an engaged, empty
    // vector, distinct from std::nullopt.
    vec->emplace(static_cast<size_t>(length));
    *outBuffer = (*vec)->data();
    return true;
}

// --- strings ---------------------------------------------------------------------------

inline binder_status_t AParcel_writeString(AParcel* parcel, const std::string& str) {
    // The platform takes an int32 length. Without this test a size of 2147483648 would turn
    // negative in the cast; here it fails before anything is written.
    if (str.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    return ::AParcel_writeString(parcel, str.c_str(), static_cast<int32_t>(str.size()));
}

// A C string (null writes a null string); spares callers the choice between
// the std::string and std::optional overloads for a literal.
inline binder_status_t AParcel_writeString(AParcel* parcel, const char* str) {
    // Length -1 with a null pointer is the platform's form for a null string. The test must come
    // first, since building a std::string from null is undefined.
    if (str == nullptr) return ::AParcel_writeString(parcel, nullptr, -1);
    return AParcel_writeString(parcel, std::string(str));
}

inline binder_status_t AParcel_readString(const AParcel* parcel, std::string* str) {
    // The leading :: names the platform's function rather than the overloads of the same name in
    // this namespace. The platform passes str back to the allocator as a void pointer, so target
    // type and allocator must be changed together.
    return ::AParcel_readString(parcel, str, AParcel_stdStringAllocator);
}

inline binder_status_t AParcel_writeString(AParcel* parcel, const std::optional<std::string>& str) {
    // An empty optional becomes a null string, while an optional holding "" is written as a string
    // of length 0. The two stay distinct when read back into an optional.
    if (!str) return ::AParcel_writeString(parcel, nullptr, -1);
    return AParcel_writeString(parcel, *str);
}

inline binder_status_t AParcel_readString(const AParcel* parcel, std::optional<std::string>* str) {
    return ::AParcel_readString(parcel, str, AParcel_nullableStdStringAllocator);
}

// --- binders and descriptors ----------------------------------------------------------

inline binder_status_t AParcel_writeRequiredStrongBinder(AParcel* parcel, const SpAIBinder& b) {
    // Checked before the platform call, so a refused null leaves the parcel unchanged.
    if (b.get() == nullptr) return STATUS_UNEXPECTED_NULL;
    return AParcel_writeStrongBinder(parcel, b.get());
}

inline binder_status_t AParcel_readRequiredStrongBinder(const AParcel* parcel, SpAIBinder* b) {
    AIBinder* read = nullptr;
    binder_status_t status = AParcel_readStrongBinder(parcel, &read);
    if (status != STATUS_OK) return status;
    if (read == nullptr) return STATUS_UNEXPECTED_NULL;
    // The platform hands over a strong reference with the binder, and set takes ownership of it,
    // releasing whatever b held. On the failing paths above, b keeps its old value.
    b->set(read);
    return STATUS_OK;
}

inline binder_status_t AParcel_writeNullableStrongBinder(AParcel* parcel, const SpAIBinder& b) {
    return AParcel_writeStrongBinder(parcel, b.get());
}

inline binder_status_t AParcel_readNullableStrongBinder(const AParcel* parcel, SpAIBinder* b) {
    AIBinder* read = nullptr;
    binder_status_t status = AParcel_readStrongBinder(parcel, &read);
    // A null binder is a success here, so set(nullptr) clears b. After a failed read b is left as
    // it was, which lets a caller tell the two apart by status.
    if (status == STATUS_OK) b->set(read);
    return status;
}

inline binder_status_t AParcel_writeRequiredParcelFileDescriptor(AParcel* parcel,
                                                                 const ScopedFileDescriptor& fd) {
    // Any negative descriptor counts as null, including the -1 that a default ScopedFileDescriptor
    // holds.
    if (fd.get() < 0) return STATUS_UNEXPECTED_NULL;
    return AParcel_writeParcelFileDescriptor(parcel, fd.get());
}

inline binder_status_t AParcel_readRequiredParcelFileDescriptor(const AParcel* parcel,
                                                                ScopedFileDescriptor* fd) {
    int read = -1;
    binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read);
    if (status != STATUS_OK) return status;
    if (read < 0) return STATUS_UNEXPECTED_NULL;
    // The descriptor just read belongs to the caller. Storing it in fd closes the one fd held
    // before and makes fd responsible for closing the new one.
    fd->set(read);
    return STATUS_OK;
}

inline binder_status_t AParcel_writeNullableParcelFileDescriptor(AParcel* parcel,
                                                                 const ScopedFileDescriptor& fd) {
    // Folds every negative value into -1, the platform's form for a null descriptor, so that an fd
    // of -5 is also written as null.
    return AParcel_writeParcelFileDescriptor(parcel, fd.get() < 0 ? -1 : fd.get());
}

inline binder_status_t AParcel_readNullableParcelFileDescriptor(const AParcel* parcel,
                                                                ScopedFileDescriptor* fd) {
    int read = -1;
    binder_status_t status = AParcel_readParcelFileDescriptor(parcel, &read);
    if (status == STATUS_OK) fd->set(read);
    return status;
}

// --- generic entry points ---------------------------------------------------------------

namespace impl {

// Detects a record by its methods. If either call in the specialisation below does not compile,
// that specialisation drops out and this false case remains. The calls sit inside decltype, so
// they are not executed with the null parcels.
template <typename T, typename = void>
struct IsParcelable : std::false_type {};
// writeToParcel must be callable on a const record and readFromParcel must accept a const
// AParcel*. A class whose reader takes a non-const AParcel* does not count as a record and ends at
// the static_assert in the entry points.
template <typename T>
struct IsParcelable<T, std::void_t<decltype(std::declval<const T&>().writeToParcel(
                                           static_cast<AParcel*>(nullptr))),
                                   decltype(std::declval<T&>().readFromParcel(
                                           static_cast<const AParcel*>(nullptr)))>>
    : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
// Matches vectors with the default allocator. A std::optional<std::vector<T>> is not a vector
// here, so the generic entry points reject it at compile time.
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsScalarArrayElement
    : std::integral_constant<bool, std::is_same<T, int8_t>::value ||
                                           std::is_same<T, int32_t>::value ||
                                           std::is_same<T, uint32_t>::value ||
                                           std::is_same<T, int64_t>::value ||
                                           std::is_same<T, uint64_t>::value ||
                                           std::is_same<T, float>::value ||
                                           std::is_same<T, double>::value ||
                                           std::is_same<T, char16_t>::value> {};

// The smallest number of bytes one element takes on the wire, so that a
// declared count can be checked against the bytes left before allocating.
constexpr int32_t kMinElementBytes = 4;

// Call it after the count itself has been read, so that the bytes left are those for the elements.
// With 40 bytes left, a count of 10 fits and 11 does not. The product is taken in 64 bits because
// a count near INT32_MAX times 4 overflows an int32.
inline bool countFits(const AParcel* parcel, int32_t count) {
    int64_t left = static_cast<int64_t>(AParcel_getDataSize(parcel)) -
                   static_cast<int64_t>(AParcel_getDataPosition(parcel));
    return static_cast<int64_t>(count) * kMinElementBytes <= left;
}

}  // namespace impl

// Declared ahead because the vector functions and the generic entry points call each other. For
// element types from outside this namespace, a definition further down would not be found when the
// template is instantiated.
template <typename T>
binder_status_t AParcel_writeData(AParcel* parcel, const T& value);
template <typename T>
binder_status_t AParcel_readData(const AParcel* parcel, T* value);

// Scalar vectors use the parcel's array encoding; other element types are an
// int32 count followed by each element written with AParcel_writeData.
template <typename T>
binder_status_t AParcel_writeVector(AParcel* parcel, const std::vector<T>& vec) {
    if (vec.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
    const int32_t n = static_cast<int32_t>(vec.size());
    // These branches must match those of AParcel_readVector type for type, or the two sides
    // disagree on the encoding. bool is absent because std::vector<bool> has no array to hand to
    // the platform; it takes the element loop.
    if constexpr (std::is_same<T, int8_t>::value) {
        return AParcel_writeByteArray(parcel, vec.data(), n);
    } else if constexpr (std::is_same<T, int32_t>::value) {
        return AParcel_writeInt32Array(parcel, vec.data(), n);
    } else if constexpr (std::is_same<T, uint32_t>::value) {
        return AParcel_writeUint32Array(parcel, vec.data(), n);
    } else if constexpr (std::is_same<T, int64_t>::value) {
        return AParcel_writeInt64Array(parcel, vec.data(), n);
    } else if constexpr (std::is_same<T, uint64_t>::value) {
        return AParcel_writeUint64Array(parcel, vec.data(), n);
    } else if constexpr (std::is_same<T, float>::value) {
        return AParcel_writeFloatArray(parcel, vec.data(), n);
    } else if constexpr (std::is_same<T, double>::value) {
        return AParcel_writeDoubleArray(parcel, vec.data(), n);
    } else if constexpr (std::is_same<T, char16_t>::value) {
        return AParcel_writeCharArray(parcel, vec.data(), n);
    } else {
        binder_status_t status = AParcel_writeInt32(parcel, n);
        if (status != STATUS_OK) return status;
        // Nested vectors recurse through AParcel_writeData: {{1, 2}, {3}} is written as 2, then 2,
        // 1, 2, then 1, 3. If an element fails, the count and the elements before it stay in the
        // parcel.
        for (const T& element : vec) {
            status = AParcel_writeData(parcel, element);
            if (status != STATUS_OK) return status;
        }
        return STATUS_OK;
    }
}

template <typename T>
binder_status_t AParcel_readVector(const AParcel* parcel, std::vector<T>* vec) {
    // For scalar types the platform reads the count and calls the allocator to size vec, then
    // fills it directly. A null array makes the allocator return false, so the read fails.
    if constexpr (std::is_same<T, int8_t>::value) {
        return AParcel_readByteArray(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else if constexpr (std::is_same<T, int32_t>::value) {
        return AParcel_readInt32Array(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else if constexpr (std::is_same<T, uint32_t>::value) {
        return AParcel_readUint32Array(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else if constexpr (std::is_same<T, int64_t>::value) {
        return AParcel_readInt64Array(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else if constexpr (std::is_same<T, uint64_t>::value) {
        return AParcel_readUint64Array(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else if constexpr (std::is_same<T, float>::value) {
        return AParcel_readFloatArray(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else if constexpr (std::is_same<T, double>::value) {
        return AParcel_readDoubleArray(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else if constexpr (std::is_same<T, char16_t>::value) {
        return AParcel_readCharArray(parcel, vec, AParcel_stdVectorAllocator<T>);
    } else {
        // Remembered before the count is read, so that a rejected count can be undone and the
        // caller finds the parcel where it was.
        const int32_t start = AParcel_getDataPosition(parcel);
        int32_t n = 0;
        binder_status_t status = AParcel_readInt32(parcel, &n);
        if (status != STATUS_OK) return status;
        // -1 is a null vector, which this target cannot represent; a count such as -2 is
        // malformed. This has to precede countFits, which a negative count would pass.
        if (n < 0) {
            AParcel_setDataPosition(parcel, start);
            return n == -1 ? STATUS_UNEXPECTED_NULL : STATUS_BAD_VALUE;
        }
        if (!impl::countFits(parcel, n)) {
            AParcel_setDataPosition(parcel, start);
            return STATUS_NOT_ENOUGH_DATA;
        }
        // Elements already in vec are kept and read over rather than rebuilt, so a record's
        // readFromParcel may see the contents of an earlier read.
        vec->resize(static_cast<size_t>(n));
        for (size_t i = 0; i < vec->size(); ++i) {
            if constexpr (std::is_same<T, bool>::value) {
                bool element = false;  // std::vector<bool> has no element to point at
                status = AParcel_readBool(parcel, &element);
                (*vec)[i] = element;
            } else {
                status = AParcel_readData(parcel, &(*vec)[i]);
            }
            // The position is not rewound at this stage, and vec keeps all n elements: those
            // before i have been read, the later ones have not.
            if (status != STATUS_OK) return status;
        }
        return STATUS_OK;
    }
}

// One entry point for every type above. A record (a class with writeToParcel
// and readFromParcel) is written as the marker 1 and the record; reading takes
// a marker of 0 as null, which gives STATUS_UNEXPECTED_NULL.
template <typename T>
binder_status_t AParcel_writeData(AParcel* parcel, const T& value) {
    // Types are compared exactly, without conversions, so int16_t or an enum matches no branch and
    // stops at the static_assert. A new type needs a branch here and the same one in
    // AParcel_readData.
    if constexpr (std::is_same<T, int32_t>::value) {
        return AParcel_writeInt32(parcel, value);
    } else if constexpr (std::is_same<T, uint32_t>::value) {
        return AParcel_writeUint32(parcel, value);
    } else if constexpr (std::is_same<T, int64_t>::value) {
        return AParcel_writeInt64(parcel, value);
    } else if constexpr (std::is_same<T, uint64_t>::value) {
        return AParcel_writeUint64(parcel, value);
    } else if constexpr (std::is_same<T, float>::value) {
        return AParcel_writeFloat(parcel, value);
    } else if constexpr (std::is_same<T, double>::value) {
        return AParcel_writeDouble(parcel, value);
    } else if constexpr (std::is_same<T, bool>::value) {
        return AParcel_writeBool(parcel, value);
    } else if constexpr (std::is_same<T, char16_t>::value) {
        return AParcel_writeChar(parcel, value);
    } else if constexpr (std::is_same<T, int8_t>::value) {
        return AParcel_writeByte(parcel, value);
    } else if constexpr (std::is_same<T, std::string>::value ||
                         std::is_same<T, std::optional<std::string>>::value) {
        return AParcel_writeString(parcel, value);
    } else if constexpr (std::is_same<T, SpAIBinder>::value) {
        // Binders and descriptors take the required form, so a null one fails, also inside a
        // vector. Callers that allow null use the nullable functions directly.
        return AParcel_writeRequiredStrongBinder(parcel, value);
    } else if constexpr (std::is_same<T, ScopedFileDescriptor>::value) {
        return AParcel_writeRequiredParcelFileDescriptor(parcel, value);
    } else if constexpr (impl::IsVector<T>::value) {
        return AParcel_writeVector(parcel, value);
    } else {
        // The condition depends on T, so it is evaluated only for types that reach this branch.
        static_assert(impl::IsParcelable<T>::value, "type cannot be written to a parcel");
        // The marker precedes every record, also within a vector: two records are written as 2, 1,
        // first record, 1, second record.
        binder_status_t status = AParcel_writeInt32(parcel, 1);
        if (status != STATUS_OK) return status;
        return value.writeToParcel(parcel);
    }
}

template <typename T>
binder_status_t AParcel_readData(const AParcel* parcel, T* value) {
    if constexpr (std::is_same<T, int32_t>::value) {
        return AParcel_readInt32(parcel, value);
    } else if constexpr (std::is_same<T, uint32_t>::value) {
        return AParcel_readUint32(parcel, value);
    } else if constexpr (std::is_same<T, int64_t>::value) {
        return AParcel_readInt64(parcel, value);
    } else if constexpr (std::is_same<T, uint64_t>::value) {
        return AParcel_readUint64(parcel, value);
    } else if constexpr (std::is_same<T, float>::value) {
        return AParcel_readFloat(parcel, value);
    } else if constexpr (std::is_same<T, double>::value) {
        return AParcel_readDouble(parcel, value);
    } else if constexpr (std::is_same<T, bool>::value) {
        return AParcel_readBool(parcel, value);
    } else if constexpr (std::is_same<T, char16_t>::value) {
        return AParcel_readChar(parcel, value);
    } else if constexpr (std::is_same<T, int8_t>::value) {
        return AParcel_readByte(parcel, value);
    } else if constexpr (std::is_same<T, std::string>::value ||
                         std::is_same<T, std::optional<std::string>>::value) {
        return AParcel_readString(parcel, value);
    } else if constexpr (std::is_same<T, SpAIBinder>::value) {
        return AParcel_readRequiredStrongBinder(parcel, value);
    } else if constexpr (std::is_same<T, ScopedFileDescriptor>::value) {
        return AParcel_readRequiredParcelFileDescriptor(parcel, value);
    } else if constexpr (impl::IsVector<T>::value) {
        return AParcel_readVector(parcel, value);
    } else {
        static_assert(impl::IsParcelable<T>::value, "type cannot be read from a parcel");
        int32_t marker = 0;
        binder_status_t status = AParcel_readInt32(parcel, &marker);
        if (status != STATUS_OK) return status;
        // On a null record *value is left untouched, and the parcel stays just past the marker.
        // Any other marker goes on to the record's own reader, whose status is returned as it is.
        if (marker == 0) return STATUS_UNEXPECTED_NULL;
        return value->readFromParcel(parcel);
    }
}

}  // namespace ndk
