#include "base/sigpipe.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace binder_host {
namespace {

// SIGPIPE is blocked in this thread by the runtime: for life, or by an
// outer guard. Saves the mask calls of nested guards and pool threads.
thread_local bool tBlocked = false;

sigset_t sigpipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

void blockSigpipeOnThisThread() {
    const sigset_t set = sigpipeSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tBlocked = true;
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
    if (tBlocked) return;
    const sigset_t set = sigpipeSet();
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return;
    // Blocked already by the application: its mask stays, and so does
    // whatever it left pending.
    if (sigismember(&old, SIGPIPE)) return;
    mBlocked = true;
    tBlocked = true;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
    if (!mBlocked) return;
    const sigset_t set = sigpipeSet();
    sigset_t pending;
    // Only a pending SIGPIPE is waited for, with a zero timeout: the signal
    // a failed write raised in this thread while it was blocked.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    tBlocked = false;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace binder_host
