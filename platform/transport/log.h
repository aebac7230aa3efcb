// The runtime's log: "binder: ..." lines on standard error.
//
// Rate-limited lines: what a peer or the machine can cause again and again
// (a bad message, a refused connection, a thread that cannot start, a failed
// one-way call) is logged as one line per event: a burst of 20 lines of a
// kind, then 2 a second; the lines dropped are counted in the next line of
// their kind that is written.
#pragma once

#include <string>

namespace binder_host {

enum class LogKind {
    kProtocol,    // a connection closed on a peer's fault
    kConnection,  // a connection refused (limit, descriptors)
    kThreads,     // a pool thread that could not be started
    kOneway,      // a one-way call that failed
    kLimit,       // a call refused by a limit (nesting depth)
    kCount
};

void logLimited(LogKind kind, const std::string& text);

// One "binder: ..." line on standard error, written whole (one write per
// line, so concurrent lines do not interleave); logOnce prints a given text
// only the first time in this process.
void logLine(const std::string& text);
void logOnce(const std::string& text);

}  // namespace binder_host
