// The call sockets of a session without a session: each thread finds its own
// socket again, idle sockets are reused before one is made, growth stops at
// the limit, a waiter takes the socket a holder releases, and closing wakes
// every waiter and shuts every socket.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/call_socket_pool.h"

namespace {

using binder_host::CallSocketPool;
using binder_host::SessionSocket;
using binder_host::UniqueFd;

// A pool whose factory makes socketpairs, keeping the far ends.
struct Pool {
    explicit Pool(uint32_t limit, binder_status_t fail = STATUS_OK)
        : failWith(fail),
          pool(limit, ended, [this](uint32_t index, binder_status_t* status) -> SessionSocket* {
              ++made;
              if (failWith != STATUS_OK) {
                  *status = failWith;
                  return nullptr;
              }
              int fds[2];
              EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
              far.emplace_back(fds[1]);
              return new SessionSocket(2 + index, UniqueFd(fds[0]), binder_host::transportLimits());
          }) {}

    SessionSocket* acquire() {
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        SessionSocket* s = pool.acquire(&status);
        EXPECT_EQ(s != nullptr ? STATUS_OK : STATUS_DEAD_OBJECT, status);
        return s;
    }

    std::atomic<binder_status_t> failWith;
    std::atomic<bool> ended{false};
    std::atomic<int> made{0};
    std::vector<UniqueFd> far;
    CallSocketPool pool;
};

TEST(CallSocketPoolTest, EachThreadFindsItsOwnIdleSocketAgain) {
    Pool p(4);
    SessionSocket* first = p.acquire();
    ASSERT_NE(nullptr, first);
    std::atomic<SessionSocket*> second{nullptr};
    std::atomic<bool> firstFree{false};
    std::thread worker([&] {
        second = p.acquire();  // the first is held: a second is made
        p.pool.release(second);
        while (!firstFree) std::this_thread::yield();
        // Both idle: the worker takes the one it used last, not the first
        // one a search would find.
        for (int round = 0; round < 3; ++round) {
            SessionSocket* again = p.acquire();
            EXPECT_EQ(second.load(), again);
            p.pool.release(again);
        }
    });
    while (second == nullptr) std::this_thread::yield();
    EXPECT_NE(first, second.load());
    p.pool.release(first);
    firstFree = true;
    worker.join();
    SessionSocket* again = p.acquire();
    EXPECT_EQ(first, again);
    p.pool.release(again);
    // A thread that never called takes an idle one rather than making one.
    std::thread([&] { p.pool.release(p.acquire()); }).join();
    EXPECT_EQ(2, p.made.load());
    EXPECT_EQ(2u, p.pool.count());
}

TEST(CallSocketPoolTest, GrowthStopsAtTheLimitAndAWaiterTakesTheReleasedSocket) {
    Pool p(2);
    SessionSocket* first = p.acquire();
    SessionSocket* second = nullptr;
    std::thread([&] { second = p.acquire(); }).join();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);

    std::atomic<SessionSocket*> waited{nullptr};
    std::thread waiter([&] { waited = p.acquire(); });
    // The waiter finds both busy and the pool full: nothing else is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(nullptr, waited.load());
    EXPECT_EQ(2, p.made.load());
    p.pool.release(second);
    waiter.join();
    EXPECT_EQ(second, waited.load());
    EXPECT_EQ(2, p.made.load());
    p.pool.release(first);
    p.pool.release(second);
}

TEST(CallSocketPoolTest, ClosingWakesWaitersAndShutsEverySocket) {
    Pool p(1);
    SessionSocket* held = p.acquire();
    ASSERT_NE(nullptr, held);
    std::atomic<bool> returned{false};
    SessionSocket* waited = held;
    std::thread waiter([&] {
        waited = p.acquire();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    p.ended = true;
    p.pool.close();
    waiter.join();
    EXPECT_EQ(nullptr, waited);
    // The far end of every socket sees end of file.
    char byte;
    EXPECT_EQ(0, read(p.far[0].get(), &byte, 1));
    p.pool.release(held);
}

TEST(CallSocketPoolTest, FactoryFailuresAreTheCallersStatusOrAWaitForABusySocket) {
    struct Case {
        binder_status_t failure;
        bool socketExists;  // one socket is there, held by another caller
        bool waits;         // the call waits for it rather than failing
    };
    const Case cases[] = {
            {STATUS_FAILED_TRANSACTION, false, false},
            {STATUS_FAILED_TRANSACTION, true, true},
            // The session is ending: no wait, whatever sockets there are.
            {STATUS_DEAD_OBJECT, false, false},
            {STATUS_DEAD_OBJECT, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failure) + (c.socketExists ? " with a socket" : ""));
        Pool p(2);
        SessionSocket* held = c.socketExists ? p.acquire() : nullptr;
        p.failWith = c.failure;
        std::atomic<bool> returned{false};
        binder_status_t status = STATUS_OK;
        SessionSocket* got = nullptr;
        std::thread caller([&] {
            got = p.pool.acquire(&status);
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(!c.waits, returned.load());
        if (held != nullptr) p.pool.release(held);
        caller.join();
        if (c.waits) {
            EXPECT_EQ(held, got);
            EXPECT_EQ(STATUS_OK, status);
            p.pool.release(got);
        } else {
            EXPECT_EQ(nullptr, got);
            EXPECT_EQ(c.failure, status);
        }
    }
}

}  // namespace
