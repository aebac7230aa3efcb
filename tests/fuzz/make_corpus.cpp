// Writes the seed inputs of every fuzz target into DIR/<target>/ (formats in
// fuzz_formats.h), all made of valid data written by the real writers:
//
//   parcels    every platform writer, with programs that read it back;
//   records    OptResult, InfoData and NativeHandle written with
//              writeToParcel and ndk::AParcel_writeData;
//   dispatch   the requests that the interfaces' own proxies send, captured
//              by a scripted remote in front of a local object;
//   proxy      the replies that the local object's dispatch gave to them;
//   transport  those requests and replies as messages, with headers and
//              object tables from the transport's encoder functions, each
//              on the socket a peer would write it to.
//
//   make_corpus DIR
//
// Files are rewritten whole; files in DIR that the generator does not make
// (regression inputs) are left alone. The output depends on nothing but this
// program, so regenerating an unchanged corpus changes no file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/InfoData.h>
#include <aidl/vendor/tavix/hardware/audioremote/OptResult.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <binder_host/testing.h>

#include "fuzz_formats.h"
#include "fuzz_objects.h"
#include "fuzz_support.h"
#include "objects/binder_impl.h"
#include "transport/message.h"

namespace {

using namespace fuzz;
using ::aidl::android::hardware::common::NativeHandle;
using Bytes = std::vector<uint8_t>;

// Ends the whole run with exit code 1 at the first failing call, so a parcel that was only partly
// written never becomes a seed. Files added before the failure stay on disk, and the closing
// report is then not printed.
void ok(binder_status_t status, const char* what) {
    if (status != STATUS_OK) {
        std::fprintf(stderr, "make_corpus: %s failed with %d\n", what, status);
        std::exit(1);
    }
}
// `#call` is the source text of the call and is not evaluated, so the call runs once although it
// appears twice. A failing OK(AParcel_writeInt32(p, 2)) names exactly that expression on stderr.
// Commas in braces or template arguments are fine as long as they stand inside the call's own
// parentheses, as in the vector writers below.
#define OK(call) ok((call), #call)

// --- output --------------------------------------------------------------------------------

class Corpus {
  public:
    // Makes the output directory before any seed is built. Only the last component of the path is
    // created, so its parent must already exist.
    explicit Corpus(std::string dir) : mDir(std::move(dir)) { makeDir(mDir); }

    // Writes one seed file and makes the target's directory on first use. The pair of target and
    // name must be unique within a run: a second add with the same pair overwrites the first file
    // but is still counted in the totals. Two of the seed functions add to "served", so their
    // names must differ as well.
    void add(const std::string& target, const std::string& name, const Bytes& bytes) {
        const std::string dir = mDir + "/" + target;
        makeDir(dir);
        const std::string path = dir + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        // The order of the three tests matters. Nothing is written unless the file opened, and
        // fclose is part of the check because buffered bytes may reach the disk only then, so a
        // full disk can show up there and not in fwrite. An empty seed passes, since 0 bytes
        // written equals size 0.
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
            std::fclose(file) != 0) {
            std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
            std::exit(1);
        }
        // The totals grow only after the file has been closed without error, so report() counts
        // complete files.
        ++mFiles;
        mBytes += bytes.size();
    }
    void report() const {
        std::printf("wrote %d seed files, %zu bytes, into %s\n", mFiles, mBytes, mDir.c_str());
    }

  private:
    static void makeDir(const std::string& dir) {
        // EEXIST counts as success, which lets a run reuse an existing corpus and lets add() call
        // this before each file. The same error also comes back when the path is a regular file;
        // the fopen in add() then fails and ends the run.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "make_corpus: cannot make %s: %s\n", dir.c_str(),
                         std::strerror(errno));
            std::exit(1);
        }
    }

    const std::string mDir;
    int mFiles = 0;
    size_t mBytes = 0;
};

// A new parcel that `write` fills.
ndk::ScopedAParcel parcelOf(const std::function<void(AParcel*)>& write) {
    // The returned object owns the parcel and `write` only borrows the pointer. Many callers pass
    // parcelOf(...).get() straight into another function: the temporary lives until the end of
    // that full expression, by which time the bytes have been copied. The plain pointer must not
    // be kept beyond it.
    ndk::ScopedAParcel parcel(AParcel_create());
    write(parcel.get());
    return parcel;
}

// Looks at the runtime's own object list inside the parcel, which the public parcel API does not
// give. The input builders turn the answer into their format's kObjects flag. The parcel must not
// be null.
bool hasObjects(const AParcel* parcel) { return !parcel->objects.empty(); }

// Bytes of `parcel` from `start` on.
Bytes bytesFrom(const AParcel* parcel, int32_t start) {
    // `start` must lie between 0 and the parcel's size, since it is added to the iterator
    // unchecked. At exactly the size the result is empty, as for a request that has a token and no
    // arguments.
    const Bytes all = bytesOf(parcel);
    return Bytes(all.begin() + start, all.end());
}

// A copy of `parcel` with a descriptor written behind its content. A write
// that carries descriptors ends the receiver's read (the kernel never joins
// data behind it), so a peer's messages that must be read in separate steps,
// each once the receiver waits for it, end with one.
ndk::ScopedAParcel withFd(const AParcel* parcel) {
    // The original stays unchanged and a null parcel gives a copy that holds the descriptor alone.
    // The descriptor goes last, so a reader that takes only the expected values meets them at
    // their usual offsets.
    ndk::ScopedAParcel copy(AParcel_create());
    if (parcel != nullptr) {
        // Copies the whole content from offset 0, whatever the read position of `parcel` is,
        // together with the objects in that range.
        OK(AParcel_appendFrom(parcel, copy.get(), 0, AParcel_getDataSize(parcel)));
    }
    // The parcel does not take ownership of the descriptor passed to the write, so the one opened
    // here is closed right afterwards.
    const int fd = openNull();
    OK(AParcel_writeParcelFileDescriptor(copy.get(), fd));
    ::close(fd);
    return copy;
}

// --- parcel_fuzz ---------------------------------------------------------------------------

// A program of reads and other operations (parcel_format::Op).
class Program {
  public:
    // Appends an operation that has no argument, as a single byte. The result is *this, so that a
    // program reads as one chain of calls.
    Program& op(parcel_format::Op op) {
        mBytes.push_back(op);
        return *this;
    }
    // Appends the operation byte and a 32-bit argument, five bytes in all. Nothing checks that
    // this operation takes an argument: picking the wrong overload would shift the meaning of the
    // bytes that follow it.
    Program& op(parcel_format::Op op, uint32_t arg) {
        mBytes.push_back(op);
        put32(&mBytes, arg);
        return *this;
    }
    const Bytes& bytes() const { return mBytes; }

  private:
    Bytes mBytes;
};

// Builds a parcel seed: a flag byte, the program's length in one byte, the program, then the
// parcel's data. For "scalars" that is the flag byte 0, the length 10, ten operation bytes and the
// nine written values. About objects the input says only whether there are some.
Bytes parcelInput(const AParcel* parcel, const Program& program) {
    Bytes input;
    put8(&input, hasObjects(parcel) ? parcel_format::kObjects : 0);
    // The length has a single byte, so a program may hold at most 255 bytes; the cast would turn
    // 256 into 0. The longest one below, "edits", takes 54: eight operations with an argument at
    // five bytes, and fourteen without, less the shared count, stay far under the bound.
    put8(&input, static_cast<uint8_t>(program.bytes().size()));
    append(&input, program.bytes());
    append(&input, bytesOf(parcel));
    return input;
}

// Each seed pairs a parcel with a program whose reads follow the order of the writes. Whoever adds
// a write in the middle must add its read at the same place, or the later reads meet values of
// another type. Several programs go on past the last value on purpose of the end-of-data path.
void parcelSeeds(Corpus& corpus) {
    using namespace parcel_format;
    const char* target = "parcel";

    // Nine values are written and ten reads follow, so the last kReadInt32 starts with nothing
    // left in the parcel.
    corpus.add(target, "scalars", parcelInput(parcelOf([](AParcel* p) {
                                                  OK(AParcel_writeInt32(p, -7));
                                                  OK(AParcel_writeUint32(p, 0xfffffff0u));
                                                  OK(AParcel_writeInt64(p, -1234567890123ll));
                                                  OK(AParcel_writeUint64(p, 1ull << 63));
                                                  OK(AParcel_writeFloat(p, 1.5f));
                                                  OK(AParcel_writeDouble(p, -2.25));
                                                  OK(AParcel_writeBool(p, true));
                                                  OK(AParcel_writeChar(p, u'\u00e9'));
                                                  OK(AParcel_writeByte(p, -3));
                                              }).get(),
                                              Program()
                                                      .op(kReadInt32)
                                                      .op(kReadUint32)
                                                      .op(kReadInt64)
                                                      .op(kReadUint64)
                                                      .op(kReadFloat)
                                                      .op(kReadDouble)
                                                      .op(kReadBool)
                                                      .op(kReadChar)
                                                      .op(kReadByte)
                                                      .op(kReadInt32)));

    corpus.add(target, "strings", parcelInput(parcelOf([](AParcel* p) {
                                                  OK(ndk::AParcel_writeString(p, "hello"));
                                                  // A null string is written as length -1. It is a
                                                  // different value from the empty string on the next
                                                  // line, which has length 0, and the program reads
                                                  // this one with the nullable reader.
                                                  OK(AParcel_writeString(p, nullptr, -1));
                                                  OK(ndk::AParcel_writeString(p, ""));
                                                  // Parcels hold strings as UTF-16 while this literal
                                                  // is UTF-8. Its ten bytes contain one two-byte and
                                                  // one three-byte character, so they become seven
                                                  // UTF-16 units, and a reader has to size its buffer
                                                  // for the conversion back.
                                                  OK(ndk::AParcel_writeString(p, "h\xc3\xa9llo \xe2\x82\xac"));
                                                  OK(ndk::AParcel_writeString(p, "refused"));
                                                  OK(AParcel_writeString(p, nullptr, -1));
                                                  OK(ndk::AParcel_writeString(p, "unbuffered"));
                                              }).get(),
                                              Program()
                                                      .op(kReadString)
                                                      .op(kReadNullableString)
                                                      .op(kReadString)
                                                      .op(kReadNullableString)
                                                      .op(kReadStringRefused)
                                                      .op(kSkip, 12)
                                                      .op(kReadStringNoBuffer)
                                                      .op(kReadStringNoBuffer)));

    // Twelve arrays are written in the order of the first twelve reads: the two null ones meet the
    // nullable readers, the empty one kReadArrayNoBuffer and the last one kReadArrayRefused. A
    // thirteenth read follows.
    corpus.add(target, "arrays", parcelInput(parcelOf([](AParcel* p) {
                                                 const int8_t bytes[] = {1, -1, 3};
                                                 const int32_t ints[] = {1, -2};
                                                 const uint32_t uints[] = {7};
                                                 const int64_t longs[] = {-1, 2};
                                                 const uint64_t ulongs[] = {3};
                                                 const float floats[] = {0.5f};
                                                 const double doubles[] = {1e300, -0.0};
                                                 const char16_t chars[] = {u'a', u'\u20ac', u'z'};
                                                 OK(AParcel_writeByteArray(p, bytes, 3));
                                                 OK(AParcel_writeInt32Array(p, ints, 2));
                                                 OK(AParcel_writeUint32Array(p, uints, 1));
                                                 OK(AParcel_writeInt64Array(p, longs, 2));
                                                 OK(AParcel_writeUint64Array(p, ulongs, 1));
                                                 OK(AParcel_writeFloatArray(p, floats, 1));
                                                 OK(AParcel_writeDoubleArray(p, doubles, 2));
                                                 OK(AParcel_writeCharArray(p, chars, 3));
                                                 // Length -1 with a null pointer writes a null array.
                                                 // The write of `bytes` with length 0 further down
                                                 // gives an empty array, which a reader must keep
                                                 // apart from null.
                                                 OK(AParcel_writeByteArray(p, nullptr, -1));
                                                 OK(AParcel_writeInt32Array(p, nullptr, -1));
                                                 OK(AParcel_writeByteArray(p, bytes, 0));
                                                 OK(AParcel_writeByteArray(p, bytes, 2));
                                             }).get(),
                                             Program()
                                                     .op(kReadByteArray)
                                                     .op(kReadInt32Array)
                                                     .op(kReadUint32Array)
                                                     .op(kReadInt64Array)
                                                     .op(kReadUint64Array)
                                                     .op(kReadFloatArray)
                                                     .op(kReadDoubleArray)
                                                     .op(kReadCharArray)
                                                     .op(kReadNullableByteArray)
                                                     .op(kReadNullableInt32Array)
                                                     .op(kReadArrayNoBuffer)
                                                     .op(kReadArrayRefused)
                                                     .op(kReadNullableByteArray)));

    // Made outside the writers because the same object is needed more than once: "objects" writes
    // it twice, so that one parcel refers to one binder from two places, and "vectors" writes it
    // again.
    ndk::SpAIBinder local(echo::make());
    // The first six reads take the objects in the order they were written. After the rewind,
    // kReadFd starts at offset 0, where a binder lies, so it meets an object of the wrong kind.
    // The rest of the program edits the parcel and then reads the first binder again.
    corpus.add(target, "objects", parcelInput(parcelOf([&](AParcel* p) {
                                                  const int fd = openNull();
                                                  OK(AParcel_writeStrongBinder(p, local.get()));
                                                  OK(AParcel_writeStrongBinder(p, nullptr));
                                                  OK(AParcel_writeParcelFileDescriptor(p, fd));
                                                  // A descriptor of -1 stands for null in the parcel
                                                  // API, so it is accepted and written as a null
                                                  // descriptor, like the null binder above.
                                                  OK(AParcel_writeParcelFileDescriptor(p, -1));
                                                  OK(AParcel_writeStrongBinder(p, local.get()));
                                                  OK(AParcel_writeParcelFileDescriptor(p, fd));
                                                  ::close(fd);
                                              }).get(),
                                              Program()
                                                      .op(kReadBinder)
                                                      .op(kReadBinder)
                                                      .op(kReadFd)
                                                      .op(kReadFd)
                                                      .op(kReadRequiredBinder)
                                                      .op(kReadRequiredFd)
                                                      .op(kRewind)
                                                      .op(kReadFd)
                                                      .op(kMarshal, 4u << 16)
                                                      .op(kAppendOther, 24u << 16)
                                                      .op(kWriteInt32, 0)
                                                      .op(kRewind)
                                                      .op(kReadBinder)));

    // Covers the forms of a status header: no error, a service-specific code with a message, an
    // exception with a message and one without. The fifth read finds no header left.
    corpus.add(target, "status-headers",
               parcelInput(parcelOf([](AParcel* p) {
                               OK(AParcel_writeStatusHeader(p, ndk::ScopedAStatus::ok().get()));
                               OK(AParcel_writeStatusHeader(
                                       p, ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                                                  42, "no")
                                                  .get()));
                               OK(AParcel_writeStatusHeader(
                                       p, ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                                                  EX_SECURITY, "denied")
                                                  .get()));
                               OK(AParcel_writeStatusHeader(
                                       p, ndk::ScopedAStatus::fromExceptionCode(EX_NULL_POINTER)
                                                  .get()));
                           }).get(),
                           Program()
                                   .op(kReadStatusHeader)
                                   .op(kReadStatusHeader)
                                   .op(kReadStatusHeader)
                                   .op(kReadStatusHeader)
                                   .op(kReadStatusHeader)));

    corpus.add(target, "vectors", parcelInput(parcelOf([&](AParcel* p) {
                                                  const int fd = openNull();
                                                  std::vector<ndk::ScopedFileDescriptor> fds;
                                                  // The scoped descriptor in the vector owns `fd` from
                                                  // here on, so there is no ::close as in the other
                                                  // writers; adding one would close it twice.
                                                  fds.emplace_back(fd);
                                                  OK(ndk::AParcel_writeVector(
                                                          p, std::vector<std::string>{"a", "bc"}));
                                                  // The optional elements let a null string stand
                                                  // inside the vector, here before "x". It needs the
                                                  // nullable vector reader in the program.
                                                  OK(ndk::AParcel_writeVector(
                                                          p, std::vector<std::optional<std::string>>{
                                                                     std::nullopt, "x"}));
                                                  OK(ndk::AParcel_writeVector(p, fds));
                                                  OK(ndk::AParcel_writeVector(
                                                          p, std::vector<ndk::SpAIBinder>{local}));
                                                  OK(ndk::AParcel_writeVector(
                                                          p, std::vector<bool>{true, false, true}));
                                              }).get(),
                                              Program()
                                                      .op(kReadStringVector)
                                                      .op(kReadNullableStringVector)
                                                      .op(kReadFdVector)
                                                      .op(kReadBinderVector)
                                                      .op(kReadBoolVector)));

    // The content is 32 bytes: the two integers at 0 and 4, the string at 8 (its length, then five
    // UTF-16 units with the terminator, padded to 12) and the 64-bit value at 24. Setting the
    // position to 4 therefore reads the integer 2, while 0xffffffff, which is -1 as a signed
    // position, and 1000 lie outside the content. The writes and appends after them change the
    // parcel before it is read again from the start.
    corpus.add(target, "edits", parcelInput(parcelOf([](AParcel* p) {
                                                OK(AParcel_writeInt32(p, 1));
                                                OK(AParcel_writeInt32(p, 2));
                                                OK(ndk::AParcel_writeString(p, "text"));
                                                OK(AParcel_writeInt64(p, 3));
                                            }).get(),
                                            Program()
                                                    .op(kSetPosition, 4)
                                                    .op(kReadInt32)
                                                    .op(kSetPosition, 0xffffffffu)
                                                    .op(kSetPosition, 1000)
                                                    .op(kReadInt32)
                                                    .op(kWriteInt32, 9)
                                                    .op(kRewind)
                                                    .op(kWriteString, 0x74786574u)
                                                    .op(kWriteString, 0x00ff00ffu)
                                                    .op(kWriteBinder)
                                                    .op(kWriteFd)
                                                    .op(kAppendSelf, 8u << 16)
                                                    .op(kAppendOther, (16u << 16) | 4u)
                                                    .op(kMarshal, 8u << 16)
                                                    .op(kRewind)
                                                    .op(kReadString)
                                                    .op(kReadBinder)
                                                    .op(kReadFd)));
}

// --- records_fuzz --------------------------------------------------------------------------

InfoData makeInfo(std::string tag, int32_t value, int fds, std::vector<int32_t> ints,
                  std::vector<int8_t> buffer) {
    // Builds a record that owns `fds` newly opened descriptors, which close when the record is
    // destroyed. With `fds` 0 the handle has no descriptors and may still have integers. The
    // record can be moved but not copied, because its scoped descriptors cannot be copied.
    InfoData info;
    info.tag = std::move(tag);
    info.value = value;
    for (int i = 0; i < fds; ++i) info.handle.fds.emplace_back(openNull());
    info.handle.ints = std::move(ints);
    info.buffer = std::move(buffer);
    return info;
}

// One flag byte, then the parcel's data. The caller passes the bits that choose the record and the
// way it is read; kObjects is added here from the parcel itself, so callers do not have to know
// which records carry descriptors.
Bytes recordInput(uint8_t flags, const AParcel* parcel) {
    Bytes input;
    put8(&input, static_cast<uint8_t>(flags | (hasObjects(parcel) ? records_format::kObjects : 0)));
    append(&input, bytesOf(parcel));
    return input;
}

// The selector in the flags must match the writer used. writeToParcel writes only the record's own
// fields, while ndk::AParcel_writeData puts a non-null marker in front of them, so the same record
// has different bytes in, for example, "optresult" and "optresult-data".
void recordSeeds(Corpus& corpus) {
    using namespace records_format;
    const char* target = "records";
    const OptResult result{7, "ab"};
    const OptResult empty{0, ""};

    corpus.add(target, "optresult",
               recordInput(kOptResult, parcelOf([&](AParcel* p) { OK(result.writeToParcel(p)); }).get()));
    corpus.add(target, "optresult-prefilled",
               recordInput(kOptResult | kPrefilled,
                           parcelOf([&](AParcel* p) { OK(empty.writeToParcel(p)); }).get()));
    // With kTwice the parcel must hold two records. They differ in both fields, so the second read
    // has to give 0 and an empty string where the first gave 7 and "ab".
    corpus.add(target, "optresult-twice",
               recordInput(kOptResult | kTwice, parcelOf([&](AParcel* p) {
                               OK(result.writeToParcel(p));
                               OK(empty.writeToParcel(p));
                           }).get()));
    corpus.add(target, "optresult-data",
               recordInput(kOptResultData,
                           parcelOf([&](AParcel* p) { OK(ndk::AParcel_writeData(p, result)); }).get()));
    corpus.add(target, "optresult-vector",
               recordInput(kOptResultVector, parcelOf([&](AParcel* p) {
                               OK(ndk::AParcel_writeData(
                                       p, std::vector<OptResult>{result, empty, OptResult{-1, "x"}}));
                           }).get()));

    const InfoData plain = makeInfo("t", 2, 0, {5}, {1, -1});
    // Const and shared: several seeds below write this record or its handle, and writing leaves
    // the record and its descriptors as they were.
    const InfoData withFds = makeInfo("stream", -9, 2, {1, 2, 3}, {0, 1, 2, 3, 4});
    const InfoData blank;
    corpus.add(target, "infodata",
               recordInput(kInfoData, parcelOf([&](AParcel* p) { OK(plain.writeToParcel(p)); }).get()));
    corpus.add(target, "infodata-fds",
               recordInput(kInfoData, parcelOf([&](AParcel* p) { OK(withFds.writeToParcel(p)); }).get()));
    corpus.add(target, "infodata-prefilled",
               recordInput(kInfoData | kPrefilled,
                           parcelOf([&](AParcel* p) { OK(blank.writeToParcel(p)); }).get()));
    // The record with two descriptors comes first and the one without any second, so a reader goes
    // from a filled handle to one with an empty descriptor list.
    corpus.add(target, "infodata-data-fds",
               recordInput(kInfoDataData | kPrefilled | kTwice, parcelOf([&](AParcel* p) {
                               OK(ndk::AParcel_writeData(p, withFds));
                               OK(ndk::AParcel_writeData(p, plain));
                           }).get()));
    corpus.add(target, "infodata-vector", recordInput(kInfoDataVector, parcelOf([&](AParcel* p) {
                                                          // Filled with push_back and not from a braced list,
                                                          // because a braced list copies its elements and
                                                          // InfoData can only be moved.
                                                          std::vector<InfoData> v;
                                                          v.push_back(makeInfo("a", 1, 1, {}, {}));
                                                          v.push_back(makeInfo("", 0, 0, {}, {7}));
                                                          OK(ndk::AParcel_writeData(p, v));
                                                      }).get()));
    corpus.add(target, "nativehandle",
               recordInput(kNativeHandle | kPrefilled,
                           parcelOf([&](AParcel* p) { OK(withFds.handle.writeToParcel(p)); }).get()));
    corpus.add(target, "nativehandle-data",
               recordInput(kNativeHandleData, parcelOf([&](AParcel* p) {
                               OK(ndk::AParcel_writeData(p, plain.handle));
                           }).get()));
}

// --- the interfaces: recorded calls --------------------------------------------------------

// One call as a peer process would see it: the request that the proxy sent
// and what the local object's dispatch answered.
struct Exchange {
    transaction_code_t code = 0;
    ndk::ScopedAParcel request;  // interface token included
    int32_t argsStart = 0;       // where the arguments start, after the token
    // The outcome of the transaction itself, not of the method. An exception or service-specific
    // error that the object answers with travels inside `reply` while this is STATUS_OK.
    binder_status_t status = STATUS_OK;
    ndk::ScopedAParcel reply;  // when status is OK
};

// A scripted remote in front of a local object: every user transaction is
// recorded and forwarded to the object, and its reply returned.
class Recorder {
  public:
    // A call through a proxy made from `remote` reaches the function below with the request as the
    // proxy wrote it. The function keeps a copy, sends the same bytes to `local`, keeps that
    // answer too and hands it back, so the proxy finishes as if it had talked to the object. The
    // recorded pair is then available from last().
    Recorder(const char* descriptor, ndk::SpAIBinder local)
        : mExchanges(std::make_shared<std::deque<Exchange>>()) {
        // The function holds the list through its own shared pointer and not through `this`, so
        // the remote may outlive the Recorder and still have a place to record into.
        auto exchanges = mExchanges;
        remote = binder_host::makeScriptedRemote(
                descriptor, [exchanges, local](transaction_code_t code, const AParcel* request,
                                               AParcel* reply) -> binder_status_t {
                    Exchange e;
                    e.code = code;
                    // The read position stands behind the interface token when the function is
                    // called, so it marks where the arguments begin. It must be taken before
                    // anything else reads from the request.
                    e.argsStart = AParcel_getDataPosition(request);
                    // The request belongs to the caller and is gone after the call, so the
                    // exchange needs its own parcel. The copy starts at 0 and not at argsStart,
                    // because the token is needed both for forwarding and for the transport seeds.
                    e.request.set(AParcel_create());
                    OK(AParcel_appendFrom(request, e.request.get(), 0,
                                          AParcel_getDataSize(request)));
                    AParcel* in = nullptr;
                    OK(AIBinder_prepareTransaction(local.get(), &in));
                    // Preparing the transaction has already put an interface token into `in`, and
                    // the recorded request brings its own. Going back to 0 puts the copy over the
                    // first token; without this the object would read a second token where it
                    // expects its first argument.
                    OK(AParcel_setDataPosition(in, 0));
                    OK(AParcel_appendFrom(e.request.get(), in, 0,
                                          AParcel_getDataSize(e.request.get())));
                    AParcel* out = nullptr;
                    // Takes over `in` whatever the result is, so there is nothing to free here.
                    // `out` is this function's to free when the call succeeds.
                    e.status = AIBinder_transact(local.get(), code, &in, &out, FLAG_PRIVATE_VENDOR);
                    if (e.status == STATUS_OK) {
                        // The exchange becomes the owner of `out`, and the proxy gets a copy of
                        // the content in `reply`. The parcel must stay alive for that copy, which
                        // it does as part of `e`.
                        e.reply.set(out);
                        OK(AParcel_appendFrom(out, reply, 0, AParcel_getDataSize(out)));
                    }
                    // Taken before `e` is moved into the list, since a moved-from exchange should
                    // not be read any more.
                    const binder_status_t status = e.status;
                    // Failed transactions are recorded as well, so last() shows the latest call
                    // whether or not it succeeded. At least one call must have been made before
                    // last() is used.
                    exchanges->push_back(std::move(e));
                    return status;
                });
    }

    // The exchange of the last call.
    Exchange& last() { return mExchanges->back(); }

    // Make proxies from this binder and not from the local object: for a local binder fromBinder
    // gives the object itself, and its calls would skip the parcels and leave no record.
    ndk::SpAIBinder remote;

  private:
    std::shared_ptr<std::deque<Exchange>> mExchanges;  // references stay valid
};

// A call whose transaction failed with `status`, without a reply.
Exchange failed(transaction_code_t code, binder_status_t status) {
    // `status` should not be STATUS_OK, because proxyInput would then look for a reply. The
    // request stays null too, so the result is fit for proxyInput but not for dispatchInput, which
    // looks into the request.
    Exchange e;
    e.code = code;
    e.status = status;
    return e;
}

// One flag byte, four bytes of transaction code, then the arguments. The token is left out and
// kToken set in its place. A request without arguments, such as the one for getInterfaceVersion,
// gives just these five bytes. The exchange must have a recorded request.
Bytes dispatchInput(uint8_t flags, const Exchange& e) {
    Bytes input;
    put8(&input, static_cast<uint8_t>(flags | dispatch_format::kToken |
                                      (hasObjects(e.request.get()) ? dispatch_format::kObjects : 0)));
    put32(&input, e.code);
    append(&input, bytesFrom(e.request.get(), e.argsStart));
    return input;
}

// One flag byte, which also holds the method to call, four bytes of status, then the reply's data
// if there is a reply. The method must be the one that the exchange was recorded from, so that the
// proxy reads the reply as its own.
Bytes proxyInput(uint8_t flags, proxy_format::Method method, const Exchange& e) {
    Bytes input;
    uint8_t f = static_cast<uint8_t>(flags | (method << proxy_format::kMethodShift));
    // The status is tested first because a failed exchange has a null reply, which hasObjects
    // cannot take.
    if (e.status == STATUS_OK && hasObjects(e.reply.get())) f |= proxy_format::kObjects;
    put8(&input, f);
    // Failures are negative numbers and are stored as their 32-bit pattern: STATUS_DEAD_OBJECT,
    // -32, becomes 0xffffffe0.
    put32(&input, static_cast<uint32_t>(e.status));
    if (e.status == STATUS_OK) append(&input, bytesOf(e.reply.get()));
    return input;
}

// --- transport_fuzz: messages ----------------------------------------------------------------

using binder_host::MessageHeader;
using binder_host::MessageType;
using binder_host::WireKind;
using binder_host::WireObject;

struct WireMessage {
    // Header, data and object table in one run. Left empty, as in a default-made message, it
    // stands for a pause of the peer.
    Bytes bytes;
    // How many descriptors have to go along with the bytes. The descriptors themselves are not
    // part of the seed, only their number.
    uint8_t fds = 0;
    uint8_t socket = transport_format::kPrimary;  // where the peer writes it
};

// `parcel` (data and objects) as one message with header `h`: its binders
// become `binders` in order (by default binders that the sender exports,
// handles 1, 2, ...), its descriptors descriptor entries.
WireMessage encode(MessageHeader h, const AParcel* parcel, std::vector<WireObject> binders = {}) {
    // A null parcel gives a message that is a header alone, which is how release() and failed
    // replies are made.
    const Bytes data = parcel != nullptr ? bytesOf(parcel) : Bytes();
    Bytes table;
    WireMessage out;
    uint32_t binderIndex = 0;
    if (parcel != nullptr) {
        for (const binder_host::ParcelObject& o : parcel->objects) {
            WireObject w;
            if (o.kind == binder_host::ParcelObject::Kind::kBinder) {
                // The caller's entries replace the first binders and the rest get default ones.
                // The default number comes from the binder's place among all binders of the
                // parcel: with one entry given, the second binder gets handle 2 and not 1. Handle
                // 0 is left out because it names the root object.
                if (binderIndex < binders.size()) {
                    w = binders[binderIndex];
                } else {
                    w.kind = WireKind::kSenderBinder;
                    w.stability = 1;
                    w.handle = binderIndex + 1;
                }
                // Counts binders only. Descriptors in between do not use up a handle or an entry
                // of `binders`.
                ++binderIndex;
            } else {
                w.kind = WireKind::kFd;
                ++out.fds;
            }
            // Set for both kinds and after the copy from `binders`, so entries that a caller
            // supplies need no offset of their own.
            w.offset = o.offset;
            uint8_t entry[binder_host::kWireObjectSize];
            binder_host::encodeObject(w, entry);
            table.insert(table.end(), entry, entry + sizeof entry);
        }
    }
    // The sizes and counts are always derived here, whatever the caller left in `h`, so header and
    // payload agree. A request with D bytes of data, one binder and one descriptor gets
    // objectCount 2, fdCount 1 and a payloadSize of D plus two table entries.
    h.dataSize = static_cast<uint32_t>(data.size());
    h.objectCount = static_cast<uint32_t>(table.size() / binder_host::kWireObjectSize);
    h.fdCount = out.fds;
    h.payloadSize = static_cast<uint32_t>(data.size() + table.size());
    uint8_t header[binder_host::kHeaderSize];
    binder_host::encodeHeader(h, header);
    // The order on the wire is header, data, table. The offsets in the table count from the start
    // of the data, not of the message.
    out.bytes.assign(header, header + sizeof header);
    append(&out.bytes, data);
    append(&out.bytes, table);
    return out;
}

// A two-way call of the peer: on the call socket it opened to our side, or,
// nested in our call `nestedIn` (not 0), on our call socket, where our
// waiting caller reads it.
WireMessage transaction(uint32_t id, uint32_t nestedIn, uint32_t handle, transaction_code_t code,
                        const AParcel* data, std::vector<WireObject> binders = {}) {
    // `handle` is the object on our side that the peer calls, 0 for the root. `id` is the peer's
    // own number for the call and is independent of the ids that our side gives to its calls.
    MessageHeader h;
    h.type = MessageType::kTransaction;
    h.id = id;
    h.handle = handle;
    h.code = code;
    h.flags = FLAG_PRIVATE_VENDOR;
    WireMessage m = encode(h, data, std::move(binders));
    // `nestedIn` decides only which socket is used. Its value does not go into the header, so our
    // side knows the call as nested by the socket it arrives on.
    m.socket = nestedIn != 0 ? transport_format::kOurCalls : transport_format::kPeerCalls;
    return m;
}

// The peer's reply to one of our calls: on our call socket, or on the
// peer's own (`socket`) for a call our side made nested in one of the
// peer's.
WireMessage reply(uint32_t id, binder_status_t status, const AParcel* data,
                  uint8_t socket = transport_format::kOurCalls) {
    // `id` must be the number that our side gave to its call, so a seed has to foresee how many
    // calls our side made before. With a status other than STATUS_OK any `data` is dropped and the
    // message is just a header.
    MessageHeader h;
    h.type = MessageType::kReply;
    h.id = id;
    h.status = status;
    WireMessage m = encode(h, status == STATUS_OK ? data : nullptr);
    m.socket = socket;
    return m;
}

// Gives back `count` references to the object `handle`. The count travels in the header's code
// field, as the message has no payload. It goes on the primary socket, the default of a message.
WireMessage release(uint32_t handle, uint32_t count) {
    MessageHeader h;
    h.type = MessageType::kRelease;
    h.handle = handle;
    h.code = count;
    return encode(h, nullptr);
}

// One mode byte, then for each message a control byte, a 16-bit length and the bytes. The message
// order is the order in which the peer writes them, across all its sockets.
Bytes transportInput(uint8_t mode, const std::vector<WireMessage>& messages) {
    Bytes input;
    put8(&input, mode);
    for (const WireMessage& m : messages) {
        // The descriptor count and the socket share this byte, so the count has to stay below 1 <<
        // kSocketShift or it would change the socket. A pause comes out as the control byte of the
        // primary with length 0.
        put8(&input, static_cast<uint8_t>(m.fds | (m.socket << transport_format::kSocketShift)));
        // A message must fit into 65535 bytes; the cast would cut off the upper bits of a longer
        // one and the reader would lose its place.
        put16(&input, static_cast<uint16_t>(m.bytes.size()));
        append(&input, m.bytes);
    }
    return input;
}

// --- served_fuzz and lookup_fuzz: the same messages on real connections ---------------------

// A served input: the chunk format is the transport's, and the transport's
// sockets 0 and 1 are the first connection's primary and call socket A.
constexpr uint8_t kOneConnection = 0;
// Each connection has its own bit from kEchoShift on, the first connection the lowest. The seed
// "three-connections" sets the next one to send its second connection to the echo object.
constexpr uint8_t kFirstToEcho = 1 << served_format::kEchoShift;

Bytes servedInput(uint8_t mode, const std::vector<WireMessage>& messages) {
    return transportInput(mode, messages);
}

// `message` written on another of the served target's sockets.
WireMessage on(uint8_t socket, WireMessage message) {
    // Works on a copy, so one message can be sent on several sockets. The encoded bytes do not
    // mention the socket, so nothing has to be encoded again.
    message.socket = socket;
    return message;
}

// A pause of the peer until our side has read what came before.
WireMessage pause() { return WireMessage(); }

// A lookup input: a socket other than the primary is the call socket our
// side offered.
Bytes lookupInput(uint8_t op, const std::string& name, const std::vector<WireMessage>& messages) {
    // The operation byte, the name's length and bytes, then chunks like the transport's. runInput
    // takes the length modulo kMaxName + 1, so a name beyond kMaxName would be cut and its
    // remainder read as chunks. servePeer then reads each chunk's control byte, length and bytes.
    Bytes input;
    put8(&input, op);
    put8(&input, static_cast<uint8_t>(name.size()));
    input.insert(input.end(), name.begin(), name.end());
    for (const WireMessage& m : messages) {
        // A lookup has one connection with one call socket, so all sockets but the primary fall
        // together into one bit. This lets replies and nested calls made for the transport formats
        // be used unchanged.
        put8(&input, static_cast<uint8_t>(
                             m.fds | (m.socket != transport_format::kPrimary ? lookup_format::kOnCallSocket : 0)));
        put16(&input, static_cast<uint16_t>(m.bytes.size()));
        append(&input, m.bytes);
    }
    return input;
}

// --- the interfaces ------------------------------------------------------------------------

void interfaceSeeds(Corpus& corpus) {
    using namespace transport_format;
    // Chooses the callback interface over the service. The same bit goes into the proxy seeds of
    // the callback further down, so the two formats must agree on its place.
    const uint8_t callbackFlag = dispatch_format::kCallbackInterface;
    const auto answerFlags = [](Answer a) {
        return static_cast<uint8_t>(static_cast<uint8_t>(a) << dispatch_format::kAnswerShift);
    };
    const auto binderFlags = [](BinderKind k) {
        return static_cast<uint8_t>(static_cast<uint8_t>(k) << dispatch_format::kBinderShift);
    };

    // The service, through its proxy.
    Recorder service(IAudioRemoteConnect::descriptor,
                     ndk::SharedRefBase::make<FuzzService>()->asBinder());
    // The scripted remote is not a local object, so this is a real proxy that writes parcels, and
    // each call on it leaves an exchange in `service`.
    std::shared_ptr<IAudioRemoteConnect> serviceProxy = IAudioRemoteConnect::fromBinder(service.remote);
    // The callback, through its proxy.
    Recorder callback(IAudioRemoteConnectCallback::descriptor,
                      ndk::SharedRefBase::make<FuzzCallback>()->asBinder());
    std::shared_ptr<IAudioRemoteConnectCallback> callbackProxy =
            IAudioRemoteConnectCallback::fromBinder(callback.remote);
    // The rest of the function uses both proxies without further tests, so a missing one ends the
    // run here.
    if (serviceProxy == nullptr || callbackProxy == nullptr) {
        std::fprintf(stderr, "make_corpus: no proxies\n");
        std::exit(1);
    }
    OptResult out;
    int32_t version = 0;
    std::string hash;
    // readStreamBuffer takes this record by pointer and may change it, so later calls send what
    // the earlier ones left in it. Moving such a call changes the bytes of the seeds that follow.
    InfoData info = makeInfo("stream", 3, 2, {10, 20}, {1, 2, 3});
    std::vector<WireMessage> serverStream;  // several calls on one connection

    // registerSessionCallback with a callback object.
    OK(AStatus_getStatus(
            serviceProxy->registerSessionCallback(ndk::SharedRefBase::make<FuzzCallback>(), &out)
                    .get()));
    {
        // The reference stays good through the block, and no other call on the service may come
        // before its last use of last(). AStatus_getStatus above reports transaction failures
        // only; an exception answered by the object would pass OK.
        Exchange& e = service.last();
        corpus.add("dispatch", "registerSessionCallback", dispatchInput(0, e));
        // This seed and the next three repeat the same code and argument bytes and differ only in
        // the flag byte, which says what binder the target puts into the request or how it calls
        // the object.
        corpus.add("dispatch", "registerSessionCallback-remote",
                   dispatchInput(binderFlags(BinderKind::kRemoteCallback), e));
        corpus.add("dispatch", "registerSessionCallback-scripted",
                   dispatchInput(binderFlags(BinderKind::kScriptedCallback), e));
        corpus.add("dispatch", "registerSessionCallback-wrong-interface",
                   dispatchInput(binderFlags(BinderKind::kLocalService), e));
        corpus.add("dispatch", "registerSessionCallback-in-process",
                   dispatchInput(dispatch_format::kInProcess, e));
        corpus.add("proxy", "registerSessionCallback", proxyInput(0, proxy_format::kFirst, e));
        // Unlike the dispatch seeds, a transport message carries the whole request with its token,
        // because here the receiving side has to find and check it itself.
        corpus.add("transport", "registerSessionCallback",
                   transportInput(static_cast<uint8_t>(Root::kService),
                                  {transaction(1, 0, 0, e.code, e.request.get())}));

        // The service calls the callback inside the transaction: our side asks
        // the callback's interface (our transaction 1), then calls it (2). The
        // peer's answers are read only once each call waits for them.
        ndk::ScopedAParcel callbackDescriptor = parcelOf([](AParcel* p) {
            // The answer to an interface query is the bare descriptor string, with no status
            // header in front of it.
            OK(ndk::AParcel_writeString(p, IAudioRemoteConnectCallback::descriptor));
        });
        // A method's reply begins with a status header, followed by the result record with its
        // non-null marker, the way AIDL replies are laid out.
        ndk::ScopedAParcel heard = parcelOf([](AParcel* p) {
            OK(AParcel_writeStatusHeader(p, ndk::ScopedAStatus::ok().get()));
            OK(ndk::AParcel_writeData(p, OptResult{11, "heard"}));
        });
        // The first two messages carry a descriptor, so each ends its read and the next stays
        // unread until our side waits for it. The last needs none, as nothing follows it. Both
        // replies use the peer's call socket, where our side's nested calls were made.
        const std::vector<WireMessage> nestedCalls = {
                transaction(1, 0, 0, e.code, withFd(e.request.get()).get()),
                reply(1, STATUS_OK, withFd(callbackDescriptor.get()).get(), kPeerCalls),
                reply(2, STATUS_OK, heard.get(), kPeerCalls)};
        corpus.add("transport", "registerSessionCallback-nested-calls",
                   transportInput(static_cast<uint8_t>(Root::kService), nestedCalls));
        corpus.add("served", "registerSessionCallback-nested-calls",
                   servedInput(kOneConnection, nestedCalls));
    }

    // The caller's view: our side calls the peer's service with a callback;
    // the peer answers the interface query, calls the callback inside the
    // call, releases it and replies.
    {
        // Still the registration from the block above, since the service has had no call since
        // then. The calls that follow go to `callback`, which has a list of its own.
        Exchange& registered = service.last();
        OK(AStatus_getStatus(callbackProxy->onMsgRecived(5, "nested", &out).get()));
        Exchange& nested = callback.last();
        ndk::ScopedAParcel descriptor = parcelOf(
                [](AParcel* p) { OK(ndk::AParcel_writeString(p, IAudioRemoteConnect::descriptor)); });
        // A valid descriptor, but that of the other interface, so our side finds a living object
        // that is not the service it asked for. The seed that uses it ends after this answer.
        ndk::ScopedAParcel wrongDescriptor = parcelOf([](AParcel* p) {
            OK(ndk::AParcel_writeString(p, IAudioRemoteConnectCallback::descriptor));
        });
        const uint8_t caller = kCaller | static_cast<uint8_t>(Root::kNone);
        // The order is the point of this seed: the query is answered first, then the peer calls
        // the callback while our call is still open, gives its reference back, and only then
        // replies to the call. The nested transaction goes on our call socket because its nestedIn
        // is not 0.
        corpus.add("transport", "caller-nested-call",
                   transportInput(caller,
                                  {reply(kQueryTransaction, STATUS_OK, withFd(descriptor.get()).get()),
                                   transaction(1, kCallTransaction, kCallbackHandle, nested.code,
                                               withFd(nested.request.get()).get()),
                                   release(kCallbackHandle, 1),
                                   reply(kCallTransaction, STATUS_OK, registered.reply.get())}));
        corpus.add("transport", "caller-unknown-transaction",
                   transportInput(caller,
                                  {reply(kQueryTransaction, STATUS_OK, withFd(descriptor.get()).get()),
                                   reply(kCallTransaction, STATUS_UNKNOWN_TRANSACTION, nullptr)}));
        corpus.add("transport", "caller-wrong-interface",
                   transportInput(caller,
                                  {reply(kQueryTransaction, STATUS_OK, wrongDescriptor.get())}));

        OK(AStatus_getStatus(callbackProxy->readStreamBuffer(&info, &out).get()));
        Exchange& stream = callback.last();
        // A refusal by the service itself: the reply message has STATUS_OK and the error, code 3
        // with "busy", is in the status header inside.
        ndk::ScopedAParcel refused = parcelOf([](AParcel* p) {
            OK(AParcel_writeStatusHeader(
                    p, ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(3, "busy").get()));
        });
        // The stream request carries its handle's descriptors, which end the read.
        corpus.add("transport", "caller-nested-stream",
                   transportInput(static_cast<uint8_t>(kCaller | static_cast<uint8_t>(Root::kEcho)),
                                  {reply(kQueryTransaction, STATUS_OK, withFd(descriptor.get()).get()),
                                   transaction(9, kCallTransaction, kCallbackHandle, stream.code,
                                               stream.request.get()),
                                   reply(kCallTransaction, STATUS_OK, refused.get()),
                                   release(kCallbackHandle, 1)}));
    }

    // The returned status is dropped: the seed needs only the request with its null binder, which
    // is recorded whatever the service answers. It becomes transaction 1 of the shared stream.
    serviceProxy->registerSessionCallback(nullptr, &out);
    corpus.add("dispatch", "registerSessionCallback-null", dispatchInput(0, service.last()));
    serverStream.push_back(transaction(1, 0, 0, service.last().code, service.last().request.get()));

    OK(AStatus_getStatus(serviceProxy->unRegisterSessionCallback(&out).get()));
    corpus.add("dispatch", "unRegisterSessionCallback", dispatchInput(0, service.last()));
    corpus.add("proxy", "unRegisterSessionCallback",
               proxyInput(0, proxy_format::kSecond, service.last()));
    // The ids in this stream go up by one for each call, 1 to 5, since they all travel on the same
    // call socket of one connection.
    serverStream.push_back(transaction(2, 0, 0, service.last().code, service.last().request.get()));

    OK(AStatus_getStatus(serviceProxy->postMsg(7, "hello", &out).get()));
    {
        Exchange& e = service.last();
        corpus.add("dispatch", "postMsg", dispatchInput(0, e));
        // From here on the request is the same and the flags choose the answer of the object, so
        // one message covers the dispatch's paths for errors as well as for success.
        corpus.add("dispatch", "postMsg-service-specific",
                   dispatchInput(answerFlags(Answer::kServiceSpecific), e));
        corpus.add("dispatch", "postMsg-exception", dispatchInput(answerFlags(Answer::kException), e));
        corpus.add("dispatch", "postMsg-transport-failure",
                   dispatchInput(answerFlags(Answer::kTransportFailure), e));
        corpus.add("dispatch", "postMsg-in-process", dispatchInput(dispatch_format::kInProcess, e));
        // The whole request, token included, without the token flag.
        Bytes raw;
        // Built by hand because dispatchInput always sets kToken and starts behind the token. Here
        // the token is part of the data, and a changed input can damage it.
        put8(&raw, 0);
        put32(&raw, e.code);
        append(&raw, bytesOf(e.request.get()));
        corpus.add("dispatch", "postMsg-raw", raw);
        corpus.add("proxy", "postMsg", proxyInput(0, proxy_format::kThird, e));
        // An AIDL proxy turns to its default implementation, if one is set, when the service does
        // not know the transaction. That is why this status goes together with kDefault, while
        // "postMsg-dead" fails without one.
        corpus.add("proxy", "postMsg-default",
                   proxyInput(proxy_format::kDefault, proxy_format::kThird,
                              failed(e.code, STATUS_UNKNOWN_TRANSACTION)));
        corpus.add("proxy", "postMsg-dead",
                   proxyInput(0, proxy_format::kThird,
                              failed(e.code, STATUS_DEAD_OBJECT)));
        serverStream.push_back(transaction(3, 0, 0, e.code, e.request.get()));
    }

    OK(AStatus_getStatus(serviceProxy->getInterfaceVersion(&version).get()));
    corpus.add("dispatch", "getInterfaceVersion", dispatchInput(0, service.last()));
    // AIDL proxies keep the version once they have it, so the second call of kTwice can be
    // answered without another transaction.
    corpus.add("proxy", "getInterfaceVersion-twice",
               proxyInput(proxy_format::kTwice, proxy_format::kVersion, service.last()));
    corpus.add("proxy", "getInterfaceVersion-default-twice",
               proxyInput(proxy_format::kDefault | proxy_format::kTwice, proxy_format::kVersion,
                          failed(service.last().code, STATUS_UNKNOWN_TRANSACTION)));
    serverStream.push_back(transaction(4, 0, 0, service.last().code, service.last().request.get()));

    OK(AStatus_getStatus(serviceProxy->getInterfaceHash(&hash).get()));
    corpus.add("dispatch", "getInterfaceHash", dispatchInput(0, service.last()));
    corpus.add("proxy", "getInterfaceHash-twice-killed",
               proxyInput(proxy_format::kTwice | proxy_format::kKill, proxy_format::kHash,
                          service.last()));
    serverStream.push_back(transaction(5, 0, 0, service.last().code, service.last().request.get()));
    // The peer gives back its reference to the root once its calls are written. It goes on the
    // primary while the calls went on the peer's call socket.
    serverStream.push_back(release(0, 1));
    corpus.add("transport", "service-calls",
               transportInput(static_cast<uint8_t>(Root::kService), serverStream));
    corpus.add("served", "service-calls", servedInput(kOneConnection, serverStream));

    // The callback's methods.
    const uint8_t cb = callbackFlag;
    // The callback's counterpart of serverStream, for a connection whose root is the callback. Its
    // four transactions are the two stream calls, the message and the hash query.
    std::vector<WireMessage> callbackStream;
    OK(AStatus_getStatus(callbackProxy->readStreamBuffer(&info, &out).get()));
    {
        Exchange& e = callback.last();
        corpus.add("dispatch", "readStreamBuffer", dispatchInput(cb, e));
        corpus.add("dispatch", "readStreamBuffer-in-process",
                   dispatchInput(cb | dispatch_format::kInProcess, e));
        corpus.add("proxy", "readStreamBuffer", proxyInput(cb, proxy_format::kFirst, e));
        callbackStream.push_back(transaction(1, 0, 0, e.code, e.request.get()));
    }
    // Sends `info` as the readStreamBuffer call before it left it, with whatever descriptors it
    // holds then.
    OK(AStatus_getStatus(callbackProxy->writeStreamBuffer(info, &out).get()));
    {
        Exchange& e = callback.last();
        corpus.add("dispatch", "writeStreamBuffer", dispatchInput(cb, e));
        corpus.add("dispatch", "writeStreamBuffer-exception",
                   dispatchInput(cb | answerFlags(Answer::kException), e));
        corpus.add("proxy", "writeStreamBuffer", proxyInput(cb, proxy_format::kSecond, e));
        callbackStream.push_back(transaction(2, 0, 0, e.code, e.request.get()));
    }
    OK(AStatus_getStatus(callbackProxy->onMsgRecived(9, "msg", &out).get()));
    {
        Exchange& e = callback.last();
        corpus.add("dispatch", "onMsgRecived", dispatchInput(cb, e));
        corpus.add("proxy", "onMsgRecived", proxyInput(cb, proxy_format::kThird, e));
        callbackStream.push_back(transaction(3, 0, 0, e.code, e.request.get()));
    }
    OK(AStatus_getStatus(callbackProxy->getInterfaceVersion(&version).get()));
    corpus.add("dispatch", "callback-getInterfaceVersion", dispatchInput(cb, callback.last()));
    corpus.add("proxy", "callback-getInterfaceVersion",
               proxyInput(cb, proxy_format::kVersion, callback.last()));
    OK(AStatus_getStatus(callbackProxy->getInterfaceHash(&hash).get()));
    corpus.add("dispatch", "callback-getInterfaceHash", dispatchInput(cb, callback.last()));
    corpus.add("proxy", "callback-getInterfaceHash-twice",
               proxyInput(cb | proxy_format::kTwice, proxy_format::kHash, callback.last()));
    // last() is the hash query by now, so the version query made before it has its own seeds but
    // no message in this stream.
    callbackStream.push_back(
            transaction(4, 0, 0, callback.last().code, callback.last().request.get()));
    corpus.add("transport", "callback-calls",
               transportInput(static_cast<uint8_t>(Root::kCallback), callbackStream));

    // Error replies, as the dispatch writes them.
    {
        // A second service whose methods answer with a service-specific error. The transaction
        // still succeeds, so the recorded reply holds the error as a real dispatch writes it, and
        // proxyInput includes it. The status that the proxy returns is not needed.
        Recorder refusing(IAudioRemoteConnect::descriptor,
                          ndk::SharedRefBase::make<FuzzService>(Answer::kServiceSpecific)->asBinder());
        auto proxy = IAudioRemoteConnect::fromBinder(refusing.remote);
        proxy->postMsg(1, "x", &out);
        corpus.add("proxy", "postMsg-service-specific",
                   proxyInput(0, proxy_format::kThird, refusing.last()));
        Recorder throwing(IAudioRemoteConnectCallback::descriptor,
                          ndk::SharedRefBase::make<FuzzCallback>(Answer::kException)->asBinder());
        auto callbackThrowing = IAudioRemoteConnectCallback::fromBinder(throwing.remote);
        callbackThrowing->readStreamBuffer(&info, &out);
        corpus.add("proxy", "readStreamBuffer-exception",
                   proxyInput(cb, proxy_format::kFirst, throwing.last()));
    }

    // The runtime's own codes, which reach a local object without a token.
    {
        Bytes ping;
        // No token flag and no data: the seed is five bytes, the flag byte 0 and the code.
        put8(&ping, 0);
        put32(&ping, binder_host::kPingTransaction);
        corpus.add("dispatch", "ping", ping);
        Bytes query;
        put8(&query, cb);
        put32(&query, binder_host::kInterfaceTransaction);
        corpus.add("dispatch", "interface-query", query);

        // The layout of a dump request: the descriptor to write to, the number of arguments, then
        // the arguments. The count of 2 has to match the strings that follow.
        ndk::ScopedAParcel dump = parcelOf([](AParcel* p) {
            const int fd = openNull();
            OK(AParcel_writeParcelFileDescriptor(p, fd));
            ::close(fd);
            OK(AParcel_writeInt32(p, 2));
            OK(ndk::AParcel_writeString(p, "-a"));
            OK(ndk::AParcel_writeString(p, "--verbose"));
        });
        Bytes dumpInput;
        // These inputs do not go through dispatchInput, so the object flag has to be set by hand
        // to match the descriptor in the parcel.
        put8(&dumpInput, dispatch_format::kObjects);
        put32(&dumpInput, binder_host::kDumpTransaction);
        append(&dumpInput, bytesOf(dump.get()));
        corpus.add("dispatch", "dump", dumpInput);

        ndk::ScopedAParcel shell = parcelOf([](AParcel* p) {
            const int fd = openNull();
            // A shell command takes three descriptors, for its input, output and error, ahead of
            // the argument count. All three are written from one open descriptor, which is closed
            // once after the loop.
            for (int i = 0; i < 3; ++i) OK(AParcel_writeParcelFileDescriptor(p, fd));
            ::close(fd);
            OK(AParcel_writeInt32(p, 1));
            OK(ndk::AParcel_writeString(p, "help"));
        });
        Bytes shellInput;
        put8(&shellInput, cb | dispatch_format::kObjects);
        put32(&shellInput, binder_host::kShellCommandTransaction);
        append(&shellInput, bytesOf(shell.get()));
        corpus.add("dispatch", "shell-command", shellInput);

        ndk::ScopedAParcel empty(AParcel_create());
        // The last ping goes to handle 7, which nothing in this conversation has handed out; the
        // others go to the root.
        const std::vector<WireMessage> runtimeCodes = {
                transaction(1, 0, 0, binder_host::kPingTransaction, empty.get()),
                transaction(2, 0, 0, binder_host::kInterfaceTransaction, empty.get()),
                transaction(3, 0, 0, binder_host::kDumpTransaction, dump.get()),
                transaction(4, 0, 7, binder_host::kPingTransaction, empty.get())};
        corpus.add("transport", "runtime-codes",
                   transportInput(static_cast<uint8_t>(Root::kService), runtimeCodes));
        corpus.add("served", "runtime-codes", servedInput(kOneConnection, runtimeCodes));
    }

    // The echo object: our own root sent back, a new object made and
    // released, an unknown code.
    {
        // Its only purpose is to put a binder object into the parcel. What the receiver sees in
        // its place is decided by encode(): our own root in the first echo call, and the peer's
        // object 1 in the second.
        ndk::SpAIBinder anyBinder(echo::make());
        ndk::ScopedAParcel echoed = parcelOf([&](AParcel* p) {
            OK(ndk::AParcel_writeString(p, kEchoDescriptor));
            OK(AParcel_writeInt32(p, 5));
            OK(AParcel_writeStrongBinder(p, anyBinder.get()));
            const int fd = openNull();
            OK(AParcel_writeParcelFileDescriptor(p, fd));
            ::close(fd);
        });
        ndk::ScopedAParcel token =
                parcelOf([](AParcel* p) { OK(ndk::AParcel_writeString(p, kEchoDescriptor)); });
        // kReceiverBinder names an object that the receiving side owns, so handle 0 is our root
        // coming home and not a new remote object. The offset is filled in by encode().
        WireObject ourRoot;
        ourRoot.kind = WireKind::kReceiverBinder;
        ourRoot.stability = 0;
        ourRoot.handle = 0;
        // The third call makes an object and the release after it gives that object back as handle
        // 1, so the call ends its read with a descriptor to keep the two apart. The last call uses
        // code 77, which is not one of the echo object's codes used here.
        const std::vector<WireMessage> echoCalls = {
                transaction(1, 0, 0, kEchoCode, echoed.get(), {ourRoot}),
                transaction(2, 0, 0, kEchoCode, echoed.get()),
                transaction(3, 0, 0, kEchoMakeObject, withFd(token.get()).get()),
                release(1, 1),
                release(0, 1),
                transaction(4, 0, 0, 77, token.get())};
        corpus.add("transport", "echo",
                   transportInput(static_cast<uint8_t>(Root::kEcho), echoCalls));
        // Served by the pool, the primary and the call sockets are read by
        // different threads in no set order: a release there could overtake
        // the reply that gave the reference.
        std::vector<WireMessage> calls;
        // Drops the two releases, the only messages of this list on the primary, and keeps the
        // four calls in their order.
        for (const WireMessage& m : echoCalls) {
            if (m.socket != kPrimary) calls.push_back(m);
        }
        corpus.add("served", "echo", servedInput(kFirstToEcho, calls));
    }
}

// Conversations that only a served connection or a looked-up service has:
// one-way calls, several call sockets and connections, a callback kept past
// its call; and the answers of a service that this process looks up or lists.
void peerSeeds(Corpus& corpus) {
    using namespace served_format;
    using transport_format::kPeerCalls;
    Recorder service(IAudioRemoteConnect::descriptor,
                     ndk::SharedRefBase::make<FuzzService>()->asBinder());
    std::shared_ptr<IAudioRemoteConnect> serviceProxy = IAudioRemoteConnect::fromBinder(service.remote);
    Recorder callback(IAudioRemoteConnectCallback::descriptor,
                      ndk::SharedRefBase::make<FuzzCallback>()->asBinder());
    std::shared_ptr<IAudioRemoteConnectCallback> callbackProxy =
            IAudioRemoteConnectCallback::fromBinder(callback.remote);
    if (serviceProxy == nullptr || callbackProxy == nullptr) {
        std::fprintf(stderr, "make_corpus: no proxies\n");
        std::exit(1);
    }
    OptResult out;
    int32_t version = 0;
    std::string hash;
    OK(AStatus_getStatus(
            serviceProxy->registerSessionCallback(ndk::SharedRefBase::make<FuzzCallback>(), &out)
                    .get()));
    // These references are held across later calls. That works because the recorder keeps its
    // exchanges in a deque, where adding at the end leaves references to older elements valid;
    // with a vector they could dangle.
    Exchange& registered = service.last();
    OK(AStatus_getStatus(serviceProxy->unRegisterSessionCallback(&out).get()));
    Exchange& unregistered = service.last();
    // The type has to be odd: for "oneway-to-kept-callback" that is what makes the service call
    // its kept callback. An even number would leave that seed without its nested calls.
    OK(AStatus_getStatus(serviceProxy->postMsg(3, "odd", &out).get()));
    Exchange& posted = service.last();
    OK(AStatus_getStatus(serviceProxy->getInterfaceVersion(&version).get()));
    Exchange& versioned = service.last();
    OK(AStatus_getStatus(serviceProxy->getInterfaceHash(&hash).get()));
    Exchange& hashed = service.last();
    OK(AStatus_getStatus(callbackProxy->onMsgRecived(1, "registered", &out).get()));
    Exchange& heard = callback.last();

    ndk::ScopedAParcel empty(AParcel_create());
    ndk::ScopedAParcel callbackDescriptor = parcelOf([](AParcel* p) {
        OK(ndk::AParcel_writeString(p, IAudioRemoteConnectCallback::descriptor));
    });
    // Builds its header itself and sets no id, because nothing replies to a one-way call. The
    // message keeps the default socket, so one-way calls go on the primary, unlike those made by
    // transaction().
    const auto oneway = [](uint32_t handle, const Exchange& e) {
        MessageHeader h;
        h.type = MessageType::kTransaction;
        h.handle = handle;
        h.code = e.code;
        h.flags = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR;
        return encode(h, e.request.get());
    };
    // A call with no effect on the object, used where a seed is about the sockets and connections
    // and not about what is called.
    const auto ping = [&](uint32_t id, uint8_t socket) {
        return on(socket, transaction(id, 0, 0, binder_host::kPingTransaction, empty.get()));
    };

    // registerSessionCallback, with the service's nested interface query
    // and call answered on call socket A: the service keeps the callback,
    // linked to its death, until the peer goes.
    const std::vector<WireMessage> registering = {
            transaction(1, 0, 0, registered.code, withFd(registered.request.get()).get()),
            reply(1, STATUS_OK, withFd(callbackDescriptor.get()).get(), kPeerCalls),
            reply(2, STATUS_OK, withFd(heard.reply.get()).get(), kPeerCalls)};
    // The following seeds copy this list and add to it. Its last reply carries a descriptor too,
    // so that an added message is not read together with it.
    corpus.add("served", "register-kept", servedInput(kOneConnection, registering));
    {
        // The same callback again: the service unlinks the first link, and
        // only the second runs its recipient once the peer goes.
        std::vector<WireMessage> m = registering;
        // Another registration with the same binder number 1, since encode() numbers each
        // message's binders afresh. Our side knows that callback already and does not query its
        // interface again, so a single reply follows, to our third transaction.
        m.push_back(transaction(2, 0, 0, registered.code, withFd(registered.request.get()).get()));
        m.push_back(reply(3, STATUS_OK, withFd(heard.reply.get()).get(), kPeerCalls));
        corpus.add("served", "register-twice", servedInput(kOneConnection, m));
    }
    {
        std::vector<WireMessage> m = registering;
        // After this the service holds no callback, so the odd message behind it needs no answer
        // from the peer.
        m.push_back(transaction(2, 0, 0, unregistered.code, unregistered.request.get()));
        m.push_back(transaction(3, 0, 0, posted.code, posted.request.get()));
        corpus.add("served", "register-unregister", servedInput(kOneConnection, m));
    }
    {
        // One-way postMsg calls of an odd type, beyond the queue's bound of
        // 3: each calls the kept callback from a pool thread, outside any
        // call of the peer's, on a call socket of the service's own.
        std::vector<WireMessage> m = registering;
        // The registration runs on the call socket and the one-way calls on the primary, so
        // without the pause they could be read before the callback is kept.
        m.push_back(pause());
        for (int i = 0; i < 5; ++i) m.push_back(oneway(0, posted));
        corpus.add("served", "oneway-to-kept-callback", servedInput(kOneConnection, m));
        // The same kind of calls with no callback registered, four against the bound of 3,
        // followed by a ping on a call socket that does expect an answer.
        std::vector<WireMessage> plain;
        for (int i = 0; i < 4; ++i) plain.push_back(oneway(0, posted));
        plain.push_back(ping(1, kFirstCallsA));
        corpus.add("served", "oneway-calls", servedInput(kOneConnection, plain));
    }
    {
        ndk::ScopedAParcel token = parcelOf([](AParcel* p) {
            OK(ndk::AParcel_writeString(p, transport_format::kEchoDescriptor));
            const int fd = openNull();
            OK(AParcel_writeParcelFileDescriptor(p, fd));
            ::close(fd);
        });
        // The echo object has no proxy to record from, so the exchange is filled by hand, with
        // just the code and request that `oneway` reads.
        Exchange echoCall;
        echoCall.code = transport_format::kEchoCode;
        echoCall.request.set(AParcel_create());
        // A copy and not a move, because `token` itself is sent again in the two-way call below.
        OK(AParcel_appendFrom(token.get(), echoCall.request.get(), 0, AParcel_getDataSize(token.get())));
        std::vector<WireMessage> m;
        for (int i = 0; i < 4; ++i) m.push_back(oneway(0, echoCall));
        m.push_back(on(kFirstCallsB, transaction(1, 0, 0, transport_format::kEchoCode, token.get())));
        corpus.add("served", "oneway-echo", servedInput(kFirstToEcho, m));
    }
    // Calls on both call sockets of one connection, served by two threads.
    corpus.add("served", "two-call-sockets",
               servedInput(kOneConnection,
                           {on(kFirstCallsA, transaction(1, 0, 0, posted.code, posted.request.get())),
                            on(kFirstCallsB, transaction(1, 0, 0, versioned.code,
                                                         versioned.request.get())),
                            on(kFirstCallsB, transaction(2, 0, 0, hashed.code, hashed.request.get())),
                            on(kFirstCallsA, transaction(2, 0, 0, posted.code, posted.request.get())),
                            release(0, 1)}));
    // A third call socket: one beyond the limit of 2 closes the connection.
    corpus.add("served", "third-call-socket",
               servedInput(kOneConnection, {ping(1, kFirstCallsA), ping(1, kFirstCallsC)}));
    // Three connections, the second to the echo object: at most 2 at once.
    corpus.add("served", "three-connections",
               servedInput(2 | (1 << (kEchoShift + 1)),
                           {ping(1, kFirstCallsA), ping(1, kSecondCalls), ping(1, kThirdCalls),
                            on(kThirdPrimary, release(0, 1))}));

    // --- lookup ---
    using namespace lookup_format;
    // The reverse of what lookUp takes apart: the lookup in the low bits, the call in the two bits
    // from kCallShift on, and a bit for the death link. A Call value above 3 would not fit its two
    // bits.
    const auto op = [](Lookup lookup, Call call, bool link) {
        return static_cast<uint8_t>(static_cast<uint8_t>(lookup) |
                                    (static_cast<uint8_t>(call) << kCallShift) |
                                    (link ? kLinkToDeath : 0));
    };
    ndk::ScopedAParcel descriptor = parcelOf(
            [](AParcel* p) { OK(ndk::AParcel_writeString(p, IAudioRemoteConnect::descriptor)); });
    // An answer to one of our side's calls. Any socket but the primary would do here, since
    // lookupInput reduces it to the offered call socket.
    const auto answer = [](uint32_t id, const AParcel* data) {
        return reply(id, STATUS_OK, data, kPeerCalls);
    };
    // The ping's answer has no data, only the descriptor that ends the read. It opens the script
    // of nearly all lookups below, because a name gives a binder only after its service has
    // answered the first ping.
    const WireMessage pinged = answer(kPingId, withFd(empty.get()).get());
    const WireMessage queried = answer(kInterfaceId, withFd(descriptor.get()).get());
    corpus.add("lookup", "check", lookupInput(op(Lookup::kCheck, Call::kNone, false), "", {pinged}));
    // The ping fails with a status, so the message is a header alone. The death link is requested
    // all the same, which lookUp tries only if it got a binder.
    corpus.add("lookup", "check-refused",
               lookupInput(op(Lookup::kCheck, Call::kNone, true), "audio.remote",
                           {reply(kPingId, STATUS_UNKNOWN_TRANSACTION, nullptr, kPeerCalls)}));
    // The version is our side's call kCallId and the hash the one after it, in the order in which
    // callThrough asks for them. One ping answer is enough, since the second lookup of a living
    // name makes no new connection.
    corpus.add("lookup", "check-again-version",
               lookupInput(op(Lookup::kCheckAgain, Call::kVersionAndHash, true), "",
                           {pinged, queried, answer(kCallId, withFd(versioned.reply.get()).get()),
                            answer(kCallId + 1, hashed.reply.get())}));
    // The name contains a slash, which cannot stand in a file name, so socketFileName has to turn
    // it into something else before the socket is bound.
    corpus.add("lookup", "check-postMsg",
               lookupInput(op(Lookup::kCheck, Call::kPostMsg, false), "vendor/audio@1",
                           {pinged, queried, answer(kCallId, posted.reply.get())}));
    // The service calls the callback it got back inside the call, then
    // releases it and answers.
    {
        const auto nested = [&](uint32_t id, const Exchange& e) {
            return transaction(id, kCallId, kCallbackHandle, e.code, withFd(e.request.get()).get());
        };
        // Asks the callback for its interface. No proxy records this runtime code, so the message
        // is made directly; its descriptor keeps it apart from the nested call that follows.
        WireMessage query = transaction(1, kCallId, kCallbackHandle, binder_host::kInterfaceTransaction,
                                        withFd(empty.get()).get());
        corpus.add("lookup", "check-register-nested",
                   lookupInput(op(Lookup::kCheck, Call::kRegister, true), "",
                               {pinged, queried, query, nested(2, heard), release(kCallbackHandle, 1),
                                answer(kCallId, registered.reply.get())}));
    }
    // Has no messages: asking whether a name is declared only connects, and the peer has nothing
    // to answer.
    corpus.add("lookup", "declared", lookupInput(op(Lookup::kDeclared, Call::kNone, false), "", {}));

    // binder-tool list: ping, interface, version, clients.
    ndk::ScopedAParcel clients = parcelOf([](AParcel* p) {
        // A count of 2 and then four integers, two for each client. The count and the number of
        // values have to be changed together.
        OK(AParcel_writeInt32(p, 2));
        for (int32_t v : {4242, 1001, 4343, 0}) OK(AParcel_writeInt32(p, v));
    });
    // Holds a quote, a backslash, a tab, control characters, a terminal escape sequence and a
    // character outside ASCII. checkListing demands that the table shows none of them raw and that
    // the JSON stays valid.
    ndk::ScopedAParcel oddDescriptor = parcelOf([](AParcel* p) {
        OK(ndk::AParcel_writeString(p, "odd \"desc\"\\\t\x7f\xc3\xa9 \x1b[2J"));
    });
    // The version call itself succeeds and the refusal is an exception in its status header, so
    // the listing has to go on to the clients without a version.
    ndk::ScopedAParcel refusedVersion = parcelOf([](AParcel* p) {
        OK(AParcel_writeStatusHeader(
                p, ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, "no").get()));
    });
    const uint8_t list = op(Lookup::kList, Call::kNone, false);
    // The answers come in the order in which the listing asks, and each but the last ends with a
    // descriptor, so that it is read only when its question has been put.
    corpus.add("lookup", "list",
               lookupInput(list, "vendor.audio",
                           {pinged, queried, answer(kCallId, withFd(versioned.reply.get()).get()),
                            answer(kClientsId, clients.get())}));
    // The name has a control character, a newline and a byte that is not UTF-8. It has no NUL
    // byte, as runInput would then replace it by the default name. The clients' answer is an empty
    // parcel, without even a count.
    corpus.add("lookup", "list-odd-names",
               lookupInput(list, "name \"with\"\\\x01\xff\xc3\xa9\n",
                           {pinged, answer(kInterfaceId, withFd(oddDescriptor.get()).get()),
                            answer(kCallId, withFd(refusedVersion.get()).get()),
                            answer(kClientsId, empty.get())}));
    // The peer answers the ping and then goes, so the interface, version and client questions stay
    // open. checkListing still expects the one instance under its name.
    corpus.add("lookup", "list-silent", lookupInput(list, "", {pinged}));
}

// --- text_fuzz -----------------------------------------------------------------------------

Bytes textInput(uint8_t flags, uint32_t code, int32_t status, const std::string& text) {
    // A flag byte, four bytes of code, four of status, and the rest is the text. The text has no
    // length field and is copied by iterators, so NUL bytes in it are kept.
    Bytes input;
    put8(&input, flags);
    put32(&input, code);
    put32(&input, static_cast<uint32_t>(status));
    input.insert(input.end(), text.begin(), text.end());
    return input;
}

// Policies as a shared directory's .policy holds them, valid and each kind
// of malformed line, and texts that the tools and the trace lines escape.
void textSeeds(Corpus& corpus) {
    using namespace text_format;
    const std::string target = "text";
    // Mixes names and numbers for the users, spaces and tabs between the three fields, a CRLF line
    // end, a blank line and a comment behind an entry. It goes with kKnownUsers because it uses
    // names.
    corpus.add(target, "policy",
               textInput(kKnownUsers, binder_host::kPingTransaction, STATUS_OK,
                         "# audio services\n"
                         "vendor.audio.remote  alice  bob,1005\n"
                         "vendor.audio.*\talice\t*\r\n"
                         "\n"
                         "debug.*  1002  alice,alice,0   # repeated clients\n"
                         "*  root  nouser2\n"));
    // Numbers only, so it does without kKnownUsers. 4294967294 is the largest value that is still
    // a uid; the next one stands in the malformed list. The patterns a* and ab* overlap, with an
    // exact name and * beside them.
    corpus.add(target, "policy-uids",
               textInput(0, 16777215, STATUS_DEAD_OBJECT,
                         "a 1001 1002,1003\na* 1001 *\n* 0 *\nab* 4294967294 1\n"));
    // Each entry is meant to break one rule, so that its seed reaches one kind of refusal. The
    // last is built with an explicit length, 9 bytes, the NUL and 6 more, 16 in all: without it
    // the string would end at the NUL and be a valid policy.
    const std::string malformed[] = {
            "a 1001\n",                             // two fields
            "a* b 1001 *\n",                        // four
            "a*b 1001 *\n",                         // '*' not last
            "a 4294967295 *\n",                     // not a uid
            "a 99999999999 *\n",                    // too long for one
            "a nouser *\n",                         // a name without a user
            "a 1001 1002,,1003\n",                  // an empty client
            "a 1001 *,1002\n",                      // '*' not alone
            "a 1001 *\nb 1 *\na 2 *\n",             // a repeated instance
            std::string("a 1001 *\n\0b 1 *\n", 16),  // a NUL byte
    };
    // The seeds are named by position, policy-malformed-0 to -9 for the ten texts. Add new ones at
    // the end: an insertion would change the content behind the later names. After a removal the
    // last file would stay behind, since the generator deletes nothing.
    for (size_t i = 0; i < std::size(malformed); ++i) {
        corpus.add(target, "policy-malformed-" + std::to_string(i),
                   textInput(kKnownUsers, 0, STATUS_BAD_VALUE, malformed[i]));
    }
    // After the quotes, backslash and control characters comes one valid two-byte character, then
    // bytes that are not valid UTF-8: 0xff and 0xfe, an encoded surrogate, a value above U+10FFFF
    // and a three-byte character cut short at the very end of the text.
    corpus.add(target, "escapes",
               textInput(kOneway | kException | kHandle, binder_host::kDumpTransaction, EX_SECURITY,
                         "tab\there \"quoted\" back\\slash \x01\x1f\x7f \xc3\xa9 \xff\xfe "
                         "\xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82"));
    corpus.add(target, "long-descriptor",
               textInput(kHandle, 1, STATUS_FAILED_TRANSACTION, std::string(300, 'd') + "\n"));
}

}  // namespace

// Exit code 2 means wrong usage and 1 a failed call or file. Each seed function makes its own
// objects and shares only the corpus, so they do not depend on each other's order. The report is
// reached only when all seeds were written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    Corpus corpus(argv[1]);
    parcelSeeds(corpus);
    recordSeeds(corpus);
    interfaceSeeds(corpus);
    peerSeeds(corpus);
    textSeeds(corpus);
    corpus.report();
    return 0;
}
