// What /proc tells of another process, for the slow-call lines, the calls
// query and the tools' listings.
#pragma once

#include <sys/types.h>

#include <string>

namespace binder_host {

enum class ProcessState {
    kRunning,   // running or sleeping: it can answer
    kStopped,   // stopped by a signal or a tracer: it answers once continued
    kZombie,    // it has exited and its parent has not reaped it
    kGone,      // no such process (or its state cannot be read)
};

ProcessState processState(pid_t pid);

// A clause for a process that cannot answer now ("pid 7 is stopped (by a
// signal or a debugger): it answers once continued"); empty while it runs.
std::string processStateNote(pid_t pid);

}  // namespace binder_host
