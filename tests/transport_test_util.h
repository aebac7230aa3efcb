// Helpers of the cross-process transport tests: a private socket directory
// per test, child processes, pipes that wait with a time limit, and the
// check that a test leaves no descriptor and no thread behind.
//
// Children are forked while the test process has no thread of its own (each
// test forks its children first), because a child of a multithreaded
// process may not start threads under ThreadSanitizer. A child reports
// through its exit status or a pipe and never returns into the framework.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>

namespace ttest {

using namespace std::chrono_literals;

// Checks `done` every few milliseconds until it holds or `limit` passes.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// The whole content of a file (empty when it cannot be read).
inline std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of `text` that contain `containing`.
inline size_t countLines(const std::string& text, const std::string& containing) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(containing) != std::string::npos;
    return n;
}

inline std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The open descriptors of this process, each with what it refers to.
inline std::set<std::string> openFds() {
    std::set<std::string> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fds.insert(std::string(entry->d_name) + " -> " + (n > 0 ? target : "?"));
    }
    closedir(dir);
    return fds;
}

// openFds() without sockets and the process pool's epoll set and eventfd.
inline std::set<std::string> fdsOtherThanSockets() {
    std::set<std::string> fds;
    for (const std::string& fd : openFds()) {
        if (fd.find("socket:[") != std::string::npos ||
            fd.find("anon_inode:[eventpoll]") != std::string::npos ||
            fd.find("anon_inode:[eventfd]") != std::string::npos) {
            continue;
        }
        fds.insert(fd);
    }
    return fds;
}

inline size_t threadCount() { return listDirectory("/proc/self/task").size(); }

// The names of this process's threads.
inline std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const std::string& task : listDirectory("/proc/self/task")) {
        std::ifstream comm("/proc/self/task/" + task + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// The runtime's own threads ("binder:pool", "binder:closer", "binder:slow",
// the slow-call watcher): they live as long as the process once started.
inline bool isRuntimeThread(const std::string& name) { return name.rfind("binder:", 0) == 0; }

inline size_t userThreadCount() {
    size_t n = 0;
    for (const std::string& name : threadNames()) n += isRuntimeThread(name) ? 0 : 1;
    return n;
}
inline size_t runtimeThreadCount() { return threadNames().size() - userThreadCount(); }

// A pipe; either end may be closed on its own (a child closes the end it
// does not use, so that the other side sees end of file when it dies).
class Pipe {
  public:
    Pipe() {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) == 0) {
            mRead = fds[0];
            mWrite = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readFd() const { return mRead; }
    int writeFd() const { return mWrite; }
    void closeRead() {
        if (mRead >= 0) close(mRead);
        mRead = -1;
    }
    void closeWrite() {
        if (mWrite >= 0) close(mWrite);
        mWrite = -1;
    }

    bool send(const void* data, size_t size) {
        return write(mWrite, data, size) == static_cast<ssize_t>(size);
    }
    bool sendInt(int32_t value) { return send(&value, sizeof value); }
    bool signal() { return send("!", 1); }

    // Reads exactly `size` bytes, waiting at most `limit` in all.
    bool receive(void* data, size_t size, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto* out = static_cast<uint8_t*>(data);
        size_t got = 0;
        while (got < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{mRead, POLLIN, 0};
            const int n = poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            const ssize_t r = read(mRead, out + got, size - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    bool receiveInt(int32_t* value, std::chrono::milliseconds limit = 10s) {
        return receive(value, sizeof *value, limit);
    }
    bool waitSignal(std::chrono::milliseconds limit = 10s) {
        char c;
        return receive(&c, 1, limit);
    }

  private:
    int mRead = -1;
    int mWrite = -1;
};

// A child process that runs `body` and exits with its result. Destroying a
// Child that still runs kills and reaps it.
class Child {
  public:
    Child() = default;
    explicit Child(const std::function<int()>& body) {
        std::fflush(nullptr);
        mPid = fork();
        if (mPid == 0) _exit(body());
    }
    ~Child() { kill(); }
    Child(Child&& other) noexcept : mPid(std::exchange(other.mPid, -1)) {}
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            kill();
            mPid = std::exchange(other.mPid, -1);
        }
        return *this;
    }

    pid_t pid() const { return mPid; }
    bool started() const { return mPid > 0; }

    // The exit status, or -1 when it did not exit within `limit` (it is
    // then killed) or died of a signal.
    int wait(std::chrono::milliseconds limit = 20s) {
        if (mPid <= 0) return -1;
        int status = 0;
        const bool exited = eventually(
                [&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, limit);
        if (!exited) {
            kill();
            return -1;
        }
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void kill(int sig = SIGKILL) {
        if (mPid <= 0) return;
        ::kill(mPid, sig);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

  private:
    pid_t mPid = -1;
};

// The command line that runs tools/<tool> of this build with `args`, behind
// the emulator a cross build runs its programs with.
inline std::vector<std::string> toolCommand(const std::string& tool,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    std::istringstream emulator(AUDIOREMOTE_EMULATOR);
    for (std::string word; emulator >> word;) argv.push_back(word);
    argv.push_back(std::string(AUDIOREMOTE_TOOLS_DIR) + "/" + tool);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs `argv` in a child, its standard output going to `outFile` and its
// standard error to `errFile` (both to one file when they name the same).
inline Child startCommand(const std::vector<std::string>& argv, const std::string& outFile,
                          const std::string& errFile) {
    return Child([argv, outFile, errFile]() -> int {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = errFile == outFile
                ? out
                : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            return 126;
        }
        std::vector<char*> raw;
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        return 127;
    });
}

// Every test gets its own socket directory, BINDER_SOCKET_DIR =
// <temporary>/sockets (not created: the runtime makes it), and must leave as
// many descriptors and threads as it found once its proxies and children
// are gone. The process pool is the exception: once started it stays, with
// its threads (at most the pool's limit, and the closer), its epoll set and
// its wake-up eventfd.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ThreadSanitizer starts a thread of its own with the first thread
        // of the process; have it running before counting.
        std::thread([] {}).join();
        mFdsBefore = openFds();
        mThreadsBefore = userThreadCount();
        char pattern[] = "/tmp/binder-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mRoot = pattern;
        mSocketDir = mRoot + "/sockets";
        setenv("BINDER_SOCKET_DIR", mSocketDir.c_str(), 1);
        unsetenv("BINDER_SOCKET_MODE");
    }

    // The descriptors that are new since SetUp, less the pool's own (one
    // epoll set and one eventfd at most).
    std::set<std::string> newFds() const {
        std::set<std::string> added;
        int epolls = 0;
        int eventfds = 0;
        for (const std::string& fd : openFds()) {
            if (mFdsBefore.count(fd) != 0) continue;
            if (fd.find("anon_inode:[eventpoll]") != std::string::npos && epolls++ == 0) continue;
            if (fd.find("anon_inode:[eventfd]") != std::string::npos && eventfds++ == 0) continue;
            added.insert(fd);
        }
        return added;
    }

    void TearDown() override {
        // Sessions end on their own threads once their last proxy goes.
        const bool fdsBack = eventually([&] {
            const std::set<std::string> now = openFds();
            for (const std::string& fd : mFdsBefore) {
                if (now.count(fd) == 0) return false;
            }
            return newFds().empty();
        });
        if (!fdsBack) {
            const std::set<std::string> now = openFds();
            std::string diff;
            for (const std::string& fd : newFds()) diff += "  open:   " + fd + "\n";
            for (const std::string& fd : mFdsBefore) {
                if (now.count(fd) == 0) diff += "  closed: " + fd + "\n";
            }
            ADD_FAILURE() << "descriptors differ from before the test:\n" << diff;
        }
        EXPECT_TRUE(eventually([&] { return userThreadCount() <= mThreadsBefore; }))
                << userThreadCount() << " threads, " << mThreadsBefore << " before the test";
        const size_t poolLimit = 15 + 2;  // the default pool, the closer and the watcher
        EXPECT_LE(runtimeThreadCount(), poolLimit);
        std::error_code ignored;
        std::filesystem::remove_all(mRoot, ignored);
        unsetenv("BINDER_SOCKET_DIR");
        unsetenv("BINDER_SOCKET_MODE");
    }

    std::string socketPath(const std::string& fileName) const { return mSocketDir + "/" + fileName; }

    std::string mRoot;
    std::string mSocketDir;

  private:
    std::set<std::string> mFdsBefore;
    size_t mThreadsBefore = 0;
};

// A child that makes its service object with `make`, publishes it under
// `name`, reports addService's result on `ready` and then serves with
// ABinderProcess_joinThreadPool. With `gate`, it first waits for a signal
// on it.
inline Child publishInChild(const std::string& name, const std::function<ndk::SpAIBinder()>& make,
                            Pipe& ready, Pipe* gate = nullptr) {
    return Child([&, name]() -> int {
        ready.closeRead();
        if (gate != nullptr) {
            gate->closeWrite();
            if (!gate->waitSignal(60s)) return 3;
        }
        ndk::SpAIBinder binder = make();
        const binder_exception_t published = AServiceManager_addService(binder.get(), name.c_str());
        ready.sendInt(published);
        if (published != EX_NONE) return 1;
        ABinderProcess_joinThreadPool();
        return 2;
    });
}

}  // namespace ttest
