// How each fuzz target reads its input. The targets and the corpus
// generator both use these definitions, so a seed always means what the
// target will do with it. Numbers are little-endian.
#pragma once

#include <cstdint>

namespace fuzz {

// --- parcel_fuzz ---------------------------------------------------------------------------
//
//   u8 flags | u8 n | n program bytes | parcel bytes
//
// The parcel bytes are unmarshalled (or, with kParcelObjects, adopted with an
// object for every aligned binder and descriptor tag). The program is a
// sequence of operations, one byte each (taken modulo kOpCount); an operation
// marked (arg) takes the next four program bytes as its argument.
namespace parcel_format {

enum Flags : uint8_t {
    kObjects = 1 << 0,
};

enum Op : uint8_t {
    kReadInt32,
    kReadUint32,
    kReadInt64,
    kReadUint64,
    kReadFloat,
    kReadDouble,
    kReadBool,
    kReadChar,
    kReadByte,
    kReadString,          // std::string allocator
    kReadNullableString,  // std::optional<std::string> allocator
    kReadStringRefused,   // an allocator that refuses
    kReadStringNoBuffer,  // an allocator that accepts but gives no buffer
    kReadByteArray,
    kReadInt32Array,
    kReadUint32Array,
    kReadInt64Array,
    kReadUint64Array,
    kReadFloatArray,
    kReadDoubleArray,
    kReadCharArray,
    kReadNullableByteArray,
    kReadNullableInt32Array,
    kReadArrayRefused,
    kReadArrayNoBuffer,
    kReadBinder,
    kReadFd,
    kReadStatusHeader,
    kReadStringVector,
    kReadNullableStringVector,
    kReadFdVector,
    kReadBinderVector,
    kReadBoolVector,
    kReadRequiredBinder,
    kReadRequiredFd,
    kSetPosition,    // (arg) position = arg as int32
    kSkip,           // (arg) position += arg % 64
    kRewind,         // position = 0
    kWriteInt32,     // (arg) at the position, over whatever is there
    kWriteString,    // (arg) the argument's four bytes as a string
    kWriteBinder,    // a local binder
    kWriteFd,        // a descriptor for the null device
    kAppendSelf,     // (arg) appendFrom(parcel, parcel, arg & 0xffff, arg >> 16)
    kAppendOther,    // (arg) appendFrom(parcel, other, ...), then other is read once
    kMarshal,        // (arg) marshal(arg & 0xffff, arg >> 16)
    kOpCount,
};

}  // namespace parcel_format

// --- records_fuzz --------------------------------------------------------------------------
//
//   u8 flags | parcel bytes
//
// The low three bits choose the reader. A record that reads OK is written
// again and must read back equal.
namespace records_format {

enum Reader : uint8_t {
    kOptResult,          // OptResult::readFromParcel
    kInfoData,           // InfoData::readFromParcel
    kOptResultData,      // ndk::AParcel_readData(OptResult*)
    kInfoDataData,       // ndk::AParcel_readData(InfoData*)
    kNativeHandle,       // NativeHandle::readFromParcel
    kOptResultVector,    // ndk::AParcel_readData(std::vector<OptResult>*)
    kInfoDataVector,     // ndk::AParcel_readData(std::vector<InfoData>*)
    kNativeHandleData,   // ndk::AParcel_readData(NativeHandle*)
};

enum Flags : uint8_t {
    kReaderMask = 0x07,
    kObjects = 1 << 3,    // descriptors for the descriptor tags
    kPrefilled = 1 << 4,  // read over a record that already holds values (and a descriptor)
    kTwice = 1 << 5,      // read a second record behind the first
};

}  // namespace records_format

// --- dispatch_fuzz -------------------------------------------------------------------------
//
//   u8 flags | u32 code | request bytes
//
// The request goes to a local binder object of one of the interfaces, with a
// simple implementation behind it.
namespace dispatch_format {

enum Flags : uint8_t {
    kCallbackInterface = 1 << 0,  // IAudioRemoteConnectCallback, else IAudioRemoteConnect
    kToken = 1 << 1,              // the bytes follow the interface token; else they are all
    kObjects = 1 << 2,            // objects for the binder and descriptor tags
    kAnswerShift = 3,             // 2 bits: Answer of the implementation
    kBinderShift = 5,             // 2 bits: BinderKind for binder tags
    kInProcess = 1 << 7,          // sent through an in-process remote of the object
};

}  // namespace dispatch_format

// What the implementations behind the binders answer (fuzz_objects.h).
enum class Answer : uint8_t {
    kOk,
    kServiceSpecific,  // service-specific error 7, "refused"
    kException,        // EX_ILLEGAL_ARGUMENT, "bad argument"
    kTransportFailure, // AStatus_fromStatus(STATUS_BAD_VALUE): the header cannot be written
};

// What a binder tag in a request stands for.
enum class BinderKind : uint8_t {
    kLocalCallback,      // a local IAudioRemoteConnectCallback object
    kRemoteCallback,     // an in-process remote of one
    kLocalService,       // a local IAudioRemoteConnect object (the wrong interface)
    kScriptedCallback,   // a scripted remote callback that answers OK
};

// --- proxy_fuzz ----------------------------------------------------------------------------
//
//   u8 flags | i32 result | reply bytes
//
// A proxy of one interface calls one method on a scripted remote. A result
// other than 0 fails the transaction with that code; 0 sends the reply bytes.
namespace proxy_format {

enum Flags : uint8_t {
    kCallbackInterface = 1 << 0,
    kMethodShift = 1,      // 3 bits: the method (Method, taken modulo kMethodCount)
    kObjects = 1 << 4,     // objects for the tags in the reply
    kDefault = 1 << 5,     // the interface's default implementation is set
    kTwice = 1 << 6,       // the method is called a second time
    kKill = 1 << 7,        // with kTwice: the remote dies between the calls
};

// IAudioRemoteConnect: registerSessionCallback, unRegisterSessionCallback,
// postMsg; IAudioRemoteConnectCallback: readStreamBuffer, writeStreamBuffer,
// onMsgRecived; both: getInterfaceVersion, getInterfaceHash.
enum Method : uint8_t {
    kFirst,
    kSecond,
    kThird,
    kVersion,
    kHash,
    kMethodCount,
};

}  // namespace proxy_format

// --- transport_fuzz ------------------------------------------------------------------------
//
//   u8 mode | chunks...      chunk: u8 control | u16 length | length bytes
//
// The chunks are what the peer writes, each with one write on the socket
// that the control byte names, carrying that many descriptors for the null
// device (bits 0-4, taken modulo 17: the target lowers the limit to 8 per
// message, so some chunks exceed it). Sockets (bits 5-6): 0 the primary
// socket (control messages, one-way calls), 1 a call socket that the peer
// opened to our side (its two-way calls to our objects), 2 our side's call
// socket (in caller mode, where our calls go and their replies and nested
// calls come back), 3 the primary again. A reply (on 1 or 2) names the call
// of ours it answers by its number among our side's transactions on that
// socket (1 to 255), and the target writes in the id that call was given.
namespace transport_format {

constexpr uint8_t kFdMask = 0x1f;
constexpr int kSocketShift = 5;
enum Socket : uint8_t {
    kPrimary = 0,
    kPeerCalls = 1,
    kOurCalls = 2,
};

enum Mode : uint8_t {
    kRootMask = 0x03,  // Root: the object of handle 0 on our side
    kCaller = 1 << 2,  // our side first calls the peer's root
};

enum class Root : uint8_t {
    kService,   // a local IAudioRemoteConnect
    kCallback,  // a local IAudioRemoteConnectCallback
    kEcho,      // a plain object: code 1 echoes, code 2 replies with a new object
    kNone,
};

// In caller mode our side sends on its call socket, in this order: the
// interface query of the peer's root (its transaction 1 there), then
// registerSessionCallback with a local callback, which it exports as handle 1
// (transaction 2).
constexpr uint32_t kQueryTransaction = 1;
constexpr uint32_t kCallTransaction = 2;
constexpr uint32_t kCallbackHandle = 1;

constexpr const char* kEchoDescriptor = "fuzz.Echo";
constexpr uint32_t kEchoCode = 1;
constexpr uint32_t kEchoMakeObject = 2;
// Bytes of the request that the echo object sends back, at most.
constexpr int32_t kEchoLimit = 256;

}  // namespace transport_format

// --- served_fuzz ---------------------------------------------------------------------------
//
//   u8 mode | chunks...      chunk: u8 control | u16 length | length bytes
//
// The peer is a client of two published instances, a service and an echo
// object, served by the process pool. It opens 1 to 3 connections (mode bits
// 0-1, taken modulo 3, plus one), each to the instance that its bit of
// kEchoShift names, and offers call sockets on them: A and B on the first,
// one on each other; C on the first only once a chunk is written on it
// (the third offer is one beyond the lowered socket limit). The control byte
// is as for the transport: descriptors in bits 0-4 (modulo 17), the socket in
// bits 5-7 (ServedSocket; a connection the input does not open stands for
// the first). A chunk of length 0 is a pause: the peer waits until our side
// has read everything written so far (or read nothing more for a moment),
// which orders what the pool's threads read from different sockets. A reply
// whose id is 1 to 255 answers our side's call of that number on that socket
// (the peer waits a moment for our side to make it, and writes that call's
// id): our side's ids are unique in the process, so no input could know them.
namespace served_format {

constexpr uint8_t kFdMask = 0x1f;
constexpr int kSocketShift = 5;
constexpr uint8_t kConnectionMask = 0x03;
constexpr int kEchoShift = 2;  // bit 2 + i: connection i goes to the echo object

enum ServedSocket : uint8_t {
    kFirstPrimary = 0,
    kFirstCallsA = 1,
    kFirstCallsB = 2,
    kSecondPrimary = 3,
    kSecondCalls = 4,
    kThirdPrimary = 5,
    kThirdCalls = 6,
    kFirstCallsC = 7,
};

constexpr const char* kServiceInstance = "fuzz.served.service";
constexpr const char* kEchoInstance = "fuzz.served.echo";

}  // namespace served_format

// --- lookup_fuzz ---------------------------------------------------------------------------
//
//   u8 op | u8 n | n name bytes | chunks...      chunk: u8 control | u16 length | bytes
//
// The peer plays a service: it listens on the socket of the instance named
// by the name bytes (kDefaultName when they are empty or cannot be a socket
// name), and answers this process's lookup or listing with the chunks, each
// written on the connection's primary or on the call socket that our side
// offered (control bit 5), with descriptors in bits 0-4 (modulo 17). A
// chunk of length 0 is a pause, and replies name our calls by number, as for
// served_fuzz.
namespace lookup_format {

constexpr uint8_t kFdMask = 0x1f;
constexpr uint8_t kOnCallSocket = 1 << 5;
constexpr size_t kMaxName = 48;
constexpr const char* kDefaultName = "fuzz.lookup";

enum Op : uint8_t {
    kLookupMask = 0x03,  // Lookup
    kLinkToDeath = 1 << 2,
    kCallShift = 3,  // 2 bits: Call, through IAudioRemoteConnect::fromBinder
};

enum class Lookup : uint8_t {
    kCheck,       // AServiceManager_checkService
    kCheckAgain,  // the same, then again while the first binder lives
    kDeclared,    // AServiceManager_isDeclared (a connection, no transaction)
    kList,        // describeServiceDirectory with questions, shown as binder-tool list shows it
};

enum class Call : uint8_t {
    kNone,
    kRegister,  // registerSessionCallback with a local callback (handle 1 for the peer)
    kPostMsg,
    kVersionAndHash,  // getInterfaceVersion, then getInterfaceHash
};

// The numbers of our side's transactions on its call socket, in order:
// ping, then the interface query (fromBinder), then the call (version: 3,
// hash: 4). A listing asks ping, interface, getInterfaceVersion, clients.
constexpr uint32_t kPingId = 1;
constexpr uint32_t kInterfaceId = 2;
constexpr uint32_t kCallId = 3;
constexpr uint32_t kClientsId = 4;
constexpr uint32_t kCallbackHandle = 1;

}  // namespace lookup_format

// --- text_fuzz -----------------------------------------------------------------------------
//
//   u8 flags | u32 code | i32 status | text
//
// The text is parsed as an access policy (with a resolver that knows
// kUsers, or none), escaped as binder-tool shows names and descriptors (table
// and JSON), and formatted as the descriptor of a trace line for a call of
// that code with that status.
namespace text_format {

enum Flags : uint8_t {
    kKnownUsers = 1 << 0,
    kOneway = 1 << 1,     // the traced call is one-way
    kException = 1 << 2,  // the status is also the reply's exception code
    kHandle = 1 << 3,     // the traced object has a handle, else only an address
};

struct User {
    const char* name;
    unsigned uid;
};
constexpr User kUsers[] = {{"root", 0}, {"alice", 1001}, {"bob", 1002}, {"audio", 1041},
                           {"nouser", 0xFFFFFFFFu}};

}  // namespace text_format

}  // namespace fuzz
