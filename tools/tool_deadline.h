// A bounded wait for a call that may never return, such as a call to a
// service whose process was stopped (SIGSTOP): the call runs on a thread of
// its own while the calling thread waits for it with a deadline. It works
// whatever the transport does about time, because it asks nothing of it.
//
//   const binder_status_t status = tool::finishWithin(
//           "binder-tool", std::chrono::seconds(10), "waiting for \"x\" to answer ping",
//           [&] { return AIBinder_ping(binder); });
//
// When the deadline passes first, the tool prints
//   <tool>: timed out after <N> s <what>
// on standard error and ends at once with _exit(kTimedOut): the call is still
// blocked inside the runtime, nothing would ever wake it, and running exit
// handlers under it could block as well.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tool {

// The exit status of a tool that gave up waiting, the same in every tool.
constexpr int kTimedOut = 3;

// Runs `work` (which returns a value) and returns its result, waiting at most
// `limit` for it; without a limit it simply runs here. `work` may refer to
// the caller's locals: either it has finished when this returns, or the
// process has ended.
// As below, with `describe()` saying what was waited for, asked only when
// the time is up (it may look at how things stand then).
template <class Describe, class Work>
auto finishWithinSaying(const char* toolName, std::optional<std::chrono::seconds> limit,
                        Describe&& describe, Work&& work) -> decltype(work());

template <class Work>
auto finishWithin(const char* toolName, std::optional<std::chrono::seconds> limit,
                  const std::string& what, Work&& work) -> decltype(work()) {
    return finishWithinSaying(
            toolName, limit, [&what] { return what; }, std::forward<Work>(work));
}

template <class Describe, class Work>
auto finishWithinSaying(const char* toolName, std::optional<std::chrono::seconds> limit,
                        Describe&& describe, Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if (!limit) return work();

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    // Shared with the thread, which may outlive this frame only when the
    // process ends at once.
    auto shared = std::make_shared<Shared>();
    std::thread worker;
    try {
        worker = std::thread([shared, &work] {
            Result result = work();
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->result.emplace(std::move(result));
            shared->done.notify_all();
        });
    } catch (const std::system_error&) {
        return work();  // no thread to spare: unbounded rather than not at all
    }
    bool finished;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        finished = shared->done.wait_for(lock, *limit, [&] { return shared->result.has_value(); });
    }
    if (!finished) {
        const std::string line = std::string(toolName) + ": timed out after " +
                                 std::to_string(limit->count()) + " s " + describe() + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(kTimedOut);
    }
    worker.join();
    return std::move(*shared->result);
}

}  // namespace tool
