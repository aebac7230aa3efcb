// Process states from /proc/<pid>/stat (proc_state.h).
#include "objects/proc_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace binder_host {

ProcessState processState(pid_t pid) {
    if (pid <= 0) return ProcessState::kGone;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Any failure to open ends here, running out of descriptors included, so kGone alone does not
    // prove that the process has exited.
    if (fd < 0) return ProcessState::kGone;
    // A longer stat line is cut short harmlessly: the pid, command and state come first.
    char buffer[512];
    ssize_t n;
    do {
        // One byte stays free for the terminator that strrchr needs.
        n = ::read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return ProcessState::kGone;
    buffer[n] = '\0';
    // "pid (comm) S ...": the command may hold spaces and parentheses, so
    // the state follows the last ')'.
    const char* close = std::strrchr(buffer, ')');
    // The space check short-circuits at a terminator, so close[2] is at worst the terminator
    // itself. For "7 (a) b) T 1" it is 'T'.
    if (close == nullptr || close[1] != ' ') return ProcessState::kGone;
    switch (close[2]) {
        case 'T':
        case 't':
            return ProcessState::kStopped;
        case 'Z':
        case 'X':
        case 'x':
            return ProcessState::kZombie;
        // Sleeping and disk-wait states land here, as does any letter not listed above.
        default:
            return ProcessState::kRunning;
    }
}

std::string processStateNote(pid_t pid) {
    const std::string who = "pid " + std::to_string(pid);
    switch (processState(pid)) {
        case ProcessState::kRunning:
            return "";
        case ProcessState::kStopped:
            return who + " is stopped (by a signal or a debugger): it answers once continued";
        case ProcessState::kZombie:
            return who + " has exited";
        case ProcessState::kGone:
            return who + " is gone";
    }
    return "";
}

}  // namespace binder_host
