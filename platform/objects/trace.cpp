// Trace lines: the sink BINDER_TRACE names, and the line of one transaction
// (trace.h).
#include "objects/trace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <android/binder_status.h>
#include <binder_host/status_names.h>

#include "base/sigpipe.h"
#include "objects/binder_impl.h"
#include "parcel/endian.h"
#include "parcel/parcel_impl.h"

namespace binder_host {

struct TraceSink {
    int fd;
    bool owned;  // a file of its own, closed only when a test rereads the setting
};

std::atomic<const TraceSink*> gTraceSink{nullptr};

namespace {

// The longest descriptor a line shows; longer ones end in "...".
constexpr size_t kMaxDescriptor = 200;

void writeAll(int fd, const std::string& text) {
    ScopedSigpipeBlock sigpipe;  // the sink may be a pipe or FIFO whose reader left
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The settings that mean standard error, and those that mean off. Any
// other value is a file.
bool settingIs(const char* setting, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (::strcasecmp(setting, word) == 0) return true;
    }
    return false;
}

// One line on standard error; tracing is then off.
const TraceSink* refuseTraceFile(const char* path, const std::string& why) {
    writeAll(STDERR_FILENO, std::string("binder: not tracing to ") + path + " (BINDER_TRACE): " +
                                    why + "\n");
    return nullptr;
}

// The trace file, opened as a careful daemon opens a log: never through a
// symlink (another user's, in a sticky directory, would make us append to a
// file of our own choosing), never blocking (a FIFO with no reader would stop
// the process before it serves anything), only a regular file of this
// process's user (a file another user made beforehand would receive every
// call's pids and uids, and take forged lines), created 0600.
const TraceSink* openTraceFile(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                                        O_NOCTTY | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        const int error = errno;
        struct stat st{};
        if (error == ELOOP || (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))) {
            return refuseTraceFile(path, "it is a symlink");
        }
        if (error == ENXIO) return refuseTraceFile(path, "it is a FIFO that nobody reads");
        return refuseTraceFile(path, std::string("cannot open it: ") + std::strerror(error));
    }
    struct stat st{};
    std::string why;
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot stat it: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file"
                                   : "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "it belongs to uid " + std::to_string(st.st_uid) + ", not to this process's uid " +
              std::to_string(::geteuid());
    }
    if (!why.empty()) {
        ::close(fd);
        return refuseTraceFile(path, why);
    }
    return new TraceSink{fd, true};
}

const TraceSink* openSink() {
    const char* setting = std::getenv("BINDER_TRACE");
    if (setting == nullptr || setting[0] == '\0' || settingIs(setting, {"0", "no", "false", "off"})) {
        return nullptr;
    }
    if (settingIs(setting, {"1", "yes", "true", "on"})) return new TraceSink{STDERR_FILENO, false};
    return openTraceFile(setting);
}

// Read when the runtime is loaded. A call made from another static
// initialiser before this one runs is simply not traced.
[[maybe_unused]] const bool gTraceRead = [] {
    gTraceSink.store(openSink(), std::memory_order_release);
    return true;
}();

// Bytes outside printable ASCII, spaces and backslashes as \xNN, so that a
// descriptor is one word of one line whatever it holds.
void appendEscaped(std::string* out, const std::string& text) {
    const size_t shown = text.size() < kMaxDescriptor ? text.size() : kMaxDescriptor;
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c > 0x20 && c < 0x7f && c != '\\') {
            out->push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out->append(hex);
        }
    }
    if (shown < text.size()) out->append("...");
}

// "EX_ILLEGAL_ARGUMENT (-3)".
std::string exceptionText(int32_t exception) {
    const char* name = exceptionName(exception);
    return std::string(name != nullptr ? name : "unknown exception") + " (" +
           std::to_string(exception) + ")";
}

void appendBytes(std::string* out, const char* what, size_t bytes, size_t fds) {
    *out += what;
    *out += ' ';
    *out += std::to_string(bytes);
    *out += " B ";
    *out += std::to_string(fds);
    *out += " fd";
}

}  // namespace

std::string statusText(binder_status_t status) {
    if (status == STATUS_OK) return "STATUS_OK";
    const char* name = statusName(status);
    return std::string(name != nullptr ? name : "unknown status") + " (" +
           std::to_string(status) + ")";
}

TracePeer RemoteTarget::tracePeer() const { return {{::getuid(), ::getpid()}, -1, nullptr}; }

std::string RemoteTarget::waitNote(bool) const { return {}; }
std::string RemoteTarget::deathReason() const { return {}; }

const char* traceCodeName(transaction_code_t code) {
    switch (code) {
        case kPingTransaction: return "ping";
        case kInterfaceTransaction: return "interface";
        case kDumpTransaction: return "dump";
        case kShellCommandTransaction: return "shellCommand";
        case kClientsTransaction: return "clients";
        case 16777215: return "getInterfaceVersion";
        case 16777214: return "getInterfaceHash";
        default: return nullptr;
    }
}

void measureParcel(const AParcel* parcel, size_t* bytes, size_t* fds) {
    *bytes = 0;
    *fds = 0;
    if (parcel == nullptr) return;
    *bytes = parcel->data.size();
    for (const ParcelObject& o : parcel->objects) *fds += o.kind == ParcelObject::Kind::kFd ? 1 : 0;
}

bool readReplyException(const AParcel* reply, int32_t* exception) {
    if (reply == nullptr || reply->data.size() < 4) return false;
    const int32_t value = static_cast<int32_t>(wire::load32(reply->data.data()));
    // The codes a status header carries (docs/wire-format.md).
    if (value > EX_NONE || value < EX_PARCELABLE) return false;
    *exception = value;
    return true;
}

namespace {

// "hh:mm:ss.uuuuuu", local time.
std::string clockText(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
    const time_t t = static_cast<time_t>(seconds.count());
    tm local{};
    char clock[32] = "??:??:??";
    if (::localtime_r(&t, &local) != nullptr) {
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                      local.tm_sec, static_cast<long>(micros.count()));
    }
    return clock;
}

// Everything of a line up to its code's name: who, which call, which object.
void appendHead(std::string* out, std::chrono::system_clock::time_point when, pid_t self,
                pid_t thread, CallId txn, CallId inside, const char* waiting, bool sent,
                binder_flags_t flags, CallingIdentity peer, int64_t handle, const void* object,
                const std::string& descriptor, transaction_code_t code, const char* method) {
    std::string& line = *out;
    line += "binder-trace ";
    line += clockText(when);
    line += " [" + std::to_string(self) + "] tid=" + std::to_string(thread) +
            " txn=" + callIdText(txn);
    if (inside.known()) line += " in=" + callIdText(inside);
    line += ' ';
    if (waiting != nullptr) line += waiting;
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    line += sent ? "sent" : "received";
    if (oneway) line += " one-way";
    line += sent ? " to pid " : " from pid ";
    line += std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + ": object ";
    if (handle >= 0) {
        line += std::to_string(handle);
    } else if (object != nullptr) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", object);
        line += address;
    } else {
        line += '?';
    }
    line += ' ';
    if (descriptor.empty()) {
        line += '-';
    } else {
        appendEscaped(&line, descriptor);
    }
    line += " code " + std::to_string(code);
    if (method != nullptr) {
        line += " (";
        line += method;
        line += ')';
    }
}

}  // namespace

pid_t threadId() {
    thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return tid;
}

std::string formatTrace(const TraceRecord& r, pid_t self) {
    std::string line;
    const bool oneway = (r.flags & FLAG_ONEWAY) != 0;
    appendHead(&line, r.began, self, r.thread, r.txn, r.inside, nullptr, r.sent, r.flags,
               {r.peerUid, r.peerPid}, r.handle, r.object, r.descriptor, r.code,
               r.method != nullptr ? r.method : traceCodeName(r.code));
    line += ": ";
    appendBytes(&line, "request", r.requestBytes, r.requestFds);
    if (!oneway && r.status == STATUS_OK) {
        line += ", ";
        appendBytes(&line, "reply", r.replyBytes, r.replyFds);
    }
    line += ", " + statusText(r.status);
    if (!r.reason.empty()) line += " (" + r.reason + ")";
    if (r.hasReplyException && r.replyException != EX_NONE) {
        line += ", " + exceptionText(r.replyException);
    }
    line += ", " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(r.took).count()) +
            " us";
    return line;
}

void writeTrace(const TraceRecord& record) {
    const TraceSink* sink = gTraceSink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    writeAll(sink->fd, formatTrace(record, ::getpid()) + "\n");
}

void writeWaitingTrace(const CallFrame& f, pid_t thread, CallId inside, int64_t elapsedMs) {
    const TraceSink* sink = gTraceSink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    std::string line;
    const std::string descriptor = f.clazz != nullptr ? f.clazz->descriptor : std::string();
    appendHead(&line, std::chrono::system_clock::now(), selfPid(), thread, f.txn, inside,
               "waiting ", f.kind == CallFrame::Kind::kOutgoing, f.flags, f.peer, f.handle,
               nullptr, descriptor, f.code, callName(f.clazz, f.code));
    line += ": " + std::to_string(elapsedMs) + " ms so far\n";
    writeAll(sink->fd, line);
}

void rereadTraceForTesting() {
    const TraceSink* old = gTraceSink.exchange(openSink(), std::memory_order_acq_rel);
    if (old != nullptr && old->owned) ::close(old->fd);
    delete old;
}

}  // namespace binder_host
