// Real users for the tests that need root: system users made with useradd
// when missing (and left in place: that is all these tests leave behind),
// and child processes that run as one of them.
//
// A child switches user right after fork (supplementary groups, group, then
// user), so it runs this test program's code as that user without reading
// the build tree, wherever the tree lies.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport_test_util.h"

namespace ttest {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

inline bool lookUpUser(const std::string& name, TestUser* user) {
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr) return false;
    *user = {name, entry->pw_uid, entry->pw_gid};
    return true;
}

// The system user `name`, made when missing; false with *why otherwise.
// Several test programs may run at once: a useradd that loses the race for
// the name or for the lock of /etc/passwd is retried.
inline bool ensureUser(const std::string& name, TestUser* user, std::string* why) {
    constexpr const char* kUseradd = "/usr/sbin/useradd";
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (lookUpUser(name, user)) return true;
        if (access(kUseradd, X_OK) != 0) {
            *why = std::string(kUseradd) + " is not available to make the test user " + name;
            return false;
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(kUseradd, kUseradd, "--system", "--no-create-home", "--home-dir", "/nonexistent",
                  "--shell", "/usr/sbin/nologin", name.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && lookUpUser(name, user)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *why = "cannot make the test user " + name + " with useradd";
    return false;
}

// A child that becomes `user` and runs `body`; with `stderrFile`, its
// standard error goes to the end of that file (made by root, before the
// switch).
inline Child asUser(const TestUser& user, const std::function<int()>& body,
                    const std::string& stderrFile = "") {
    return Child([=]() -> int {
        if (!stderrFile.empty()) {
            const int fd = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 101;
            close(fd);
        }
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
            return 100;
        }
        return body();
    });
}

}  // namespace ttest
