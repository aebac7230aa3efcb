// The soak run in the normal suite, and the faults it found, each shown by
// the smallest program that shows it.
//
// Soak.ShortRunPasses runs tests/soak/audioremote-soak (docs/reliability.md,
// "Soak") for 20 s, or for $SOAK_SECONDS when that is set, and passes when
// the driver does: every call OK or STATUS_DEAD_OBJECT, death recipients once
// per link, the service back to its starting descriptors and memory, the
// long-lived clients without errors.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>
#include <gtest/gtest.h>

namespace {

int countFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// Runs `args` with stdout and stderr captured; kills it after `limit`.
// Returns its wait status, -1 when it had to be killed.
int runCaptured(const std::vector<std::string>& args, std::chrono::seconds limit, std::string* output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            kill(pid, SIGKILL);  // its children die with it (they ask for SIGKILL then)
            killed = true;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, killed ? 1000 : static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) {
            continue;
        }
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output->append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return killed ? -1 : status;
}

TEST(Soak, ShortRunPasses) {
    const char* seconds = std::getenv("SOAK_SECONDS");
    const long run = seconds != nullptr && *seconds != '\0' ? std::atol(seconds) : 20;
    std::vector<std::string> args = words(AUDIOREMOTE_EMULATOR);
    args.push_back(std::string(AUDIOREMOTE_SOAK_DIR) + "/audioremote-soak");
    args.insert(args.end(), {"--seconds", std::to_string(run), "--tools-dir", AUDIOREMOTE_SOAK_DIR});
    if (std::string(AUDIOREMOTE_EMULATOR).size() > 0) {
        args.insert(args.end(), {"--emulator", AUDIOREMOTE_EMULATOR});
    }
    std::string output;
    // The run, then at most a few minutes of the driver's bounded waits for
    // processes to end and levels to settle.
    const int status = runCaptured(args, std::chrono::seconds(run + 240), &output);
    std::printf("%s", output.c_str());
    ASSERT_NE(-1, status) << "the soak driver did not end in time";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// --- Faults the soak found --------------------------------------------------------------

// A client with a thread pool gives the service an object and drops its
// proxy of the service; only then does the service release the object. With
// neither side holding anything, the client's connection must close, and
// its descriptors (socket, epoll, eventfd) with it. It used to stay open
// for the life of the process, with its serving threads.
constexpr const char* kKeeper = "soak.test.Keeper";
constexpr transaction_code_t kKeep = FIRST_CALL_TRANSACTION;
ndk::SpAIBinder gKept;
int gDropSignal = -1;

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel*) {
    if (code != kKeep) return STATUS_UNKNOWN_TRANSACTION;
    // Kept until the test says so through the pipe.
    binder_status_t status = ndk::AParcel_readRequiredStrongBinder(in, &gKept);
    std::thread([] {
        char byte;
        while (read(gDropSignal, &byte, 1) < 0 && errno == EINTR) {
        }
        gKept.set(nullptr);
    }).detach();
    return status;
}
const AIBinder_Class* keeperClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(kKeeper, onCreate, onDestroy, onTransact);
    return clazz;
}

TEST(SoakFindings, ConnectionClosesWhenThePeerReleasesAfterTheLastProxy) {
    char dir[] = "/tmp/soak-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_EQ(0, setenv("BINDER_SOCKET_DIR", dir, 1));
    int drop[2];
    ASSERT_EQ(0, pipe2(drop, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(drop[1]);
        gDropSignal = drop[0];
        ABinderProcess_startThreadPool();
        ndk::SpAIBinder service(AIBinder_new(keeperClass(), nullptr));
        if (AServiceManager_addService(service.get(), "keeper") != EX_NONE) _exit(1);
        for (;;) pause();
    }
    close(drop[0]);

    ABinderProcess_startThreadPool();
    const int before = countFds();
    {
        ndk::SpAIBinder service(AServiceManager_waitForService("keeper"));
        ASSERT_NE(nullptr, service.get());
        ASSERT_TRUE(AIBinder_associateClass(service.get(), keeperClass()));
        ndk::SpAIBinder mine(AIBinder_new(keeperClass(), nullptr));
        ndk::ScopedAParcel in;
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(service.get(), in.getR()));
        ASSERT_EQ(STATUS_OK, AParcel_writeStrongBinder(in.get(), mine.get()));
        AParcel* request = in.release();
        ndk::ScopedAParcel reply;
        ASSERT_EQ(STATUS_OK, AIBinder_transact(service.get(), kKeep, &request, reply.getR(),
                                               FLAG_PRIVATE_VENDOR));
        EXPECT_GT(countFds(), before);
    }
    ASSERT_EQ(1, write(drop[1], "x", 1));  // now the service lets our object go

    int after = countFds();
    for (int i = 0; i < 500 && after != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = countFds();
    }
    EXPECT_EQ(before, after);

    close(drop[1]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string cleanup = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(0, std::system(cleanup.c_str()));
}

}  // namespace
