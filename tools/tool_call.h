// binder-tool call: one method of a service called from the command line.
//
// This package's IAudioRemoteConnect methods by name, their replies decoded:
//   postMsg TYPE TEXT, unRegisterSessionCallback, registerSessionCallback
// (the last registers a callback that prints every call it receives and
// answers OptResult{0}, until SIGINT or SIGTERM, then unregisters, or until
// the service dies); and any
// interface's method by code, with typed arguments, the reply shown item by
// item as --reply names them (else its status header and raw words).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <aidl/vendor/tavix/hardware/audioremote/BnAudioRemoteConnectCallback.h>
#include <aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>

#include "tool_listing.h"
#include "tool_status.h"

namespace tool {

namespace audioremote = ::aidl::vendor::tavix::hardware::audioremote;

// A call's text in quotes, as the table shows names.
inline std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

// Gives the result the same one-line form in both fields' order, code in decimal and message
// quoted; printOutcome puts it after the method's name.
inline std::string optResultText(const audioremote::OptResult& r) {
    return "OptResult{code: " + std::to_string(r.code) + ", message: " + quoted(r.message) + "}";
}

// Flattens the whole parcelable into one line, so that a callback's print stays one line per call.
// The descriptors appear as the numbers they have in this process, and the buffer as its full size
// plus a hex preview.
inline std::string infoDataText(const audioremote::InfoData& d) {
    std::string fds;
    for (const ndk::ScopedFileDescriptor& fd : d.handle.fds) {
        fds += (fds.empty() ? "" : ", ") + std::to_string(fd.get());
    }
    std::string ints;
    for (int32_t v : d.handle.ints) ints += (ints.empty() ? "" : ", ") + std::to_string(v);
    std::string text = "InfoData{tag: " + quoted(d.tag) + ", value: " + std::to_string(d.value) +
                       ", handle: {fds: [" + fds + "], ints: [" + ints +
                       "]}, buffer: " + std::to_string(d.buffer.size()) + " bytes";
    // An empty buffer ends at "0 bytes" with no brackets. Otherwise at most 16 bytes are dumped: a
    // 20-byte buffer reads "20 bytes [", 16 hex pairs, then " ...]", while one of exactly 16
    // closes with a plain "]".
    if (!d.buffer.empty()) {
        text += " [";
        for (size_t i = 0; i < d.buffer.size() && i < 16; ++i) {
            // Room for two digits and the terminator. The cast to uint8_t keeps a negative byte at
            // two digits: -1 prints as "ff" instead of being sign-extended to "ffffffff" and cut.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(d.buffer[i]));
            text += (i == 0 ? "" : " ") + std::string(hex);
        }
        text += d.buffer.size() > 16 ? " ...]" : "]";
    }
    return text + "}";
}

// Prints the outcome of a method call with an OptResult; the exit status.
inline int printOutcome(const char* toolName, const std::string& method,
                        const ndk::ScopedAStatus& status, const audioremote::OptResult& result) {
    // Only a failed status counts as failure here. A call that went through returns 0 whatever
    // result.code holds; the code is shown for the reader, not turned into the exit status.
    if (!status.isOk()) {
        std::fprintf(stderr, "%s: %s failed: %s\n", toolName, method.c_str(),
                     status.getDescription().c_str());
        return 1;
    }
    std::printf("%s -> %s\n", method.c_str(), optResultText(result).c_str());
    return 0;
}

// The callback that registerSessionCallback registers: prints each call.
class PrintingCallback : public audioremote::BnAudioRemoteConnectCallback {
  public:
    ndk::ScopedAStatus readStreamBuffer(audioremote::InfoData* data,
                                        audioremote::OptResult* out) override {
        // The data is printed as it arrived and left unchanged; only the result's code is filled
        // in.
        print("readStreamBuffer(" + infoDataText(*data) + ")");
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus writeStreamBuffer(const audioremote::InfoData& data,
                                         audioremote::OptResult* out) override {
        print("writeStreamBuffer(" + infoDataText(data) + ")");
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus onMsgRecived(int32_t msgType, const std::string& msg,
                                    audioremote::OptResult* out) override {
        print("onMsgRecived(" + std::to_string(msgType) + ", " + quoted(msg) + ")");
        out->code = 0;
        return ndk::ScopedAStatus::ok();
    }

  private:
    void print(const std::string& call) {
        // Calls may arrive on several pool threads at once, so the line and its flush are kept
        // together under the lock. The calling pid belongs to the transaction being served on the
        // current thread, so this has to run inside the callback method itself and not be handed
        // to another thread.
        std::lock_guard<std::mutex> lock(mMutex);
        std::printf("callback: %s from pid %d -> OptResult{code: 0}\n", call.c_str(),
                    AIBinder_getCallingPid());
        // When standard output is a pipe or a file it is fully buffered, and without the flush a
        // call would not show up until much later.
        std::fflush(stdout);
    }
    std::mutex mMutex;
};

// --- the generic form ------------------------------------------------------------------

// Writes one TYPE:VALUE argument; false with *error set when it cannot.
inline bool writeTyped(AParcel* parcel, const std::string& arg, std::vector<int>* opened,
                       std::string* error) {
    // The split is at the first colon only, so "str:a:b" is the string "a:b". The colon is
    // required even where the value is ignored, as in "null:".
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) {
        *error = "bad argument \"" + arg + "\": TYPE:VALUE, TYPE one of i32 i64 bool str null fd";
        return false;
    }
    const std::string type = arg.substr(0, colon);
    const std::string value = arg.substr(colon + 1);
    // Base 0 lets the value be decimal, hexadecimal or octal: "i32:0x10" writes 16 and "i32:010"
    // writes 8. The whole text must be consumed, so "12x" is refused, and so is an empty value.
    auto number = [&](long long lo, long long hi, long long* out) {
        char* end = nullptr;
        // strtoll never clears errno, so a stale value would look like an error. The check matters
        // most for i64: an overflowing number is clamped to the largest or smallest long long,
        // which passes the range test, and only errno tells it apart.
        errno = 0;
        *out = std::strtoll(value.c_str(), &end, 0);
        if (value.empty() || *end != '\0' || errno != 0 || *out < lo || *out > hi) {
            *error = "bad value \"" + value + "\" for " + type;
            return false;
        }
        return true;
    };
    long long n = 0;
    // Left unset on purpose of the branches below: each one either assigns it or returns false
    // before it is read.
    binder_status_t status;
    if (type == "i32") {
        if (!number(INT32_MIN, INT32_MAX, &n)) return false;
        status = AParcel_writeInt32(parcel, static_cast<int32_t>(n));
    } else if (type == "i64") {
        if (!number(INT64_MIN, INT64_MAX, &n)) return false;
        status = AParcel_writeInt64(parcel, static_cast<int64_t>(n));
    } else if (type == "bool") {
        if (value != "true" && value != "false") {
            *error = "bad value \"" + value + "\" for bool: true or false";
            return false;
        }
        status = AParcel_writeBool(parcel, value == "true");
    } else if (type == "str") {
        // The length is passed explicitly, and "str:" writes an empty string, which the receiver
        // can tell from the null string written below.
        status = AParcel_writeString(parcel, value.data(), static_cast<int32_t>(value.size()));
    } else if (type == "null") {
        // A null pointer with length -1 is how the NDK writes a null string.
        status = AParcel_writeString(parcel, nullptr, -1);
    } else if (type == "fd") {
        const int fd = ::open(value.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open \"" + value + "\" for fd: " + std::strerror(errno);
            return false;
        }
        // Recorded before the write, so the caller finds the descriptor in `opened` even when the
        // write fails. Nothing in this function closes it.
        opened->push_back(fd);
        status = AParcel_writeParcelFileDescriptor(parcel, fd);
    } else {
        *error = "unknown type \"" + type + "\": i32 i64 bool str null fd";
        return false;
    }
    // The parcel may already hold earlier arguments at this point; they are not rolled back.
    if (status != STATUS_OK) {
        *error = "cannot write \"" + arg + "\": " + statusName(status);
        return false;
    }
    return true;
}

// Reads the reply item by item as `types` (comma-separated) name them.
inline std::string readTyped(const AParcel* reply, const std::string& types, bool* ok) {
    std::string text;
    *ok = true;
    // For "i32,str" the first round takes [0, 3) and moves to 4, the second finds no comma, takes
    // up to the end at 7 and moves to 8, which ends the loop. The test is <= so that an empty list
    // or a trailing comma still yields one empty type, reported as unknown.
    size_t at = 0;
    while (at <= types.size() && *ok) {
        const size_t comma = std::min(types.find(',', at), types.size());
        const std::string type = types.substr(at, comma - at);
        at = comma + 1;
        std::string item;
        // Starts as a failure so that an unknown type, which reads nothing, takes the same error
        // path as a failed read.
        binder_status_t status = STATUS_BAD_VALUE;
        if (type == "i32") {
            int32_t v = 0;
            status = AParcel_readInt32(reply, &v);
            item = "i32 " + std::to_string(v);
        } else if (type == "i64") {
            int64_t v = 0;
            status = AParcel_readInt64(reply, &v);
            item = "i64 " + std::to_string(v);
        } else if (type == "bool") {
            bool v = false;
            status = AParcel_readBool(reply, &v);
            item = std::string("bool ") + (v ? "true" : "false");
        } else if (type == "str") {
            // The optional keeps a null string, shown as null, apart from an empty one, shown as
            // "".
            std::optional<std::string> v;
            status = ndk::AParcel_readString(reply, &v);
            item = "str " + (v ? quoted(*v) : std::string("null"));
        } else if (type == "fd") {
            // Owns the received descriptor and closes it at the end of this branch, which is why
            // only its presence is reported and not its number.
            ndk::ScopedFileDescriptor v;
            status = ndk::AParcel_readNullableParcelFileDescriptor(reply, &v);
            item = "fd " + (v.get() >= 0 ? std::string("(a descriptor)") : std::string("null"));
        } else {
            item = "unknown type \"" + type + "\"";
        }
        // The first failure ends the loop, since the position of later items is no longer known.
        // The items read so far and the failed one are still returned, with *ok false.
        if (status != STATUS_OK) {
            item += " (cannot read: " + statusName(status) + ")";
            *ok = false;
        }
        text += "  " + item + "\n";
    }
    return text;
}

// The reply without types: its status header, then the rest as int32 words.
inline std::string rawReply(const AParcel* reply) {
    std::string text;
    AStatus* header = nullptr;
    if (AParcel_readStatusHeader(reply, &header) == STATUS_OK) {
        // Takes ownership of the header and deletes it at the end of the block. Reading the header
        // also moves the position, so the words below begin after it.
        const ndk::ScopedAStatus status(header);
        text += "  status " + status.getDescription() + "\n";
    }
    std::string words;
    int count = 0;
    // Stops when fewer than four bytes remain or after 64 words (256 bytes), which bounds the
    // output for a large reply.
    while (AParcel_getDataPosition(reply) + 4 <= AParcel_getDataSize(reply) && count < 64) {
        int32_t v = 0;
        if (AParcel_readInt32(reply, &v) != STATUS_OK) break;
        char hex[16];
        // Going through uint32_t shows the bit pattern: -1 appears as 0xffffffff.
        std::snprintf(hex, sizeof hex, "0x%08" PRIx32, static_cast<uint32_t>(v));
        words += (words.empty() ? "" : " ") + std::string(hex);
        ++count;
    }
    if (!words.empty()) text += "  words " + words + "\n";
    return text;
}

}  // namespace tool
