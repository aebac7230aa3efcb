// Where BINDER_TRACE sends the lines, each setting read by a child process
// of its own: the words that mean standard error or off, a file that is
// created 0600 or appended to, and every file that is refused with one log
// line and tracing off, touching nothing: a symlink (dangling or not), a
// FIFO (with a reader, or without one, which must not block), a directory,
// a device, and a file of another user.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "objects/trace.h"
#include "transport_test_util.h"

namespace {

using namespace ttest;

enum class Sink { kOff, kStderr, kFile };

struct Outcome {
    int status = -1;  // the child's: 0 tracing off, 1 on, -1 it hung or died
    std::string err;  // its standard error
};

mode_t modeOf(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool writeText(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && chmod(path.c_str(), mode) == 0;
}

class TraceSinkTest : public ProcessTest {
  protected:
    // A child in mRoot, with umask 0 and its standard error in a file,
    // takes `setting` as BINDER_TRACE and, when tracing is on, writes one
    // line.
    Outcome traceWith(const std::string& setting) {
        const std::string errFile = mRoot + "/child.err." + std::to_string(++mRuns);
        const std::string root = mRoot;
        Child child([setting, errFile, root]() -> int {
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0 || chdir(root.c_str()) != 0) return 100;
            umask(0);
            setenv("BINDER_TRACE", setting.c_str(), 1);
            binder_host::rereadTraceForTesting();
            if (!binder_host::tracing()) return 0;
            binder_host::TraceRecord record;
            record.code = 77;
            binder_host::writeTrace(record);
            return 1;
        });
        Outcome outcome;
        outcome.status = child.wait(20s);
        outcome.err = fileText(errFile);
        return outcome;
    }

    int mRuns = 0;
};

TEST_F(TraceSinkTest, WordsMeanStandardErrorOrOffAndNameNoFile) {
    struct Case {
        const char* setting;
        Sink sink;
    };
    const Case cases[] = {
            {"1", Sink::kStderr},  {"yes", Sink::kStderr}, {"TRUE", Sink::kStderr},
            {"on", Sink::kStderr}, {"0", Sink::kOff},      {"no", Sink::kOff},
            {"false", Sink::kOff}, {"OFF", Sink::kOff},    {"", Sink::kOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("BINDER_TRACE=") + c.setting);
        const Outcome outcome = traceWith(c.setting);
        EXPECT_EQ(c.sink == Sink::kStderr ? 1 : 0, outcome.status) << outcome.err;
        EXPECT_EQ(c.sink == Sink::kStderr ? 1u : 0u, countLines(outcome.err, "binder-trace "))
                << outcome.err;
        EXPECT_EQ(0u, countLines(outcome.err, "binder:")) << outcome.err;
        if (c.setting[0] != '\0') {
            EXPECT_EQ(0u, modeOf(mRoot + "/" + c.setting)) << "a file named " << c.setting;
        }
    }
}

TEST_F(TraceSinkTest, AFileOfThisUserIsCreatedPrivateOrAppendedTo) {
    const std::string created = mRoot + "/new.trace";
    Outcome outcome = traceWith(created);
    EXPECT_EQ(1, outcome.status) << outcome.err;
    EXPECT_EQ(S_IFREG | 0600u, modeOf(created));  // umask 0 in the child
    EXPECT_EQ(1u, countLines(fileText(created), "binder-trace ")) << fileText(created);

    const std::string kept = mRoot + "/kept.trace";
    ASSERT_TRUE(writeText(kept, "earlier line\n", 0640));
    outcome = traceWith(kept);
    EXPECT_EQ(1, outcome.status) << outcome.err;
    const std::string text = fileText(kept);
    EXPECT_EQ(0u, text.rfind("earlier line\n", 0)) << text;
    EXPECT_EQ(1u, countLines(text, "binder-trace ")) << text;
    EXPECT_EQ(S_IFREG | 0640u, modeOf(kept));
    EXPECT_EQ("", outcome.err);
}

TEST_F(TraceSinkTest, AnythingButARegularFileOfThisUserIsRefusedAndLeftAlone) {
    const std::string path = mRoot + "/trace";
    const std::string target = mRoot + "/private";
    int reader = -1;
    struct Case {
        const char* what;
        std::function<bool()> make;  // makes `path`
        const char* why;             // in the one log line
        std::function<void()> check;  // nothing was touched
    };
    const std::vector<Case> cases = {
            {"a symlink to a file of this user's",
             [&] { return writeText(target, "private\n", 0600) && symlink("private", path.c_str()) == 0; },
             "it is a symlink",
             [&] { EXPECT_EQ("private\n", fileText(target)); }},
            {"a dangling symlink", [&] { return symlink("nowhere", path.c_str()) == 0; },
             "it is a symlink", [&] { EXPECT_EQ(0u, modeOf(mRoot + "/nowhere")); }},
            {"a FIFO that nobody reads", [&] { return mkfifo(path.c_str(), 0600) == 0; },
             "it is a FIFO that nobody reads", [] {}},
            {"a FIFO with a reader",
             [&] {
                 if (mkfifo(path.c_str(), 0600) != 0) return false;
                 reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                 return reader >= 0;
             },
             "it is a FIFO, not a regular file",
             [&] {
                 char byte;
                 EXPECT_EQ(0, read(reader, &byte, 1));  // nothing written, no writer left
                 close(reader);
             }},
            {"a directory", [&] { return mkdir(path.c_str(), 0700) == 0; }, "Is a directory",
             [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(target);
        ASSERT_TRUE(c.make()) << std::strerror(errno);
        const Outcome outcome = traceWith(path);
        EXPECT_EQ(0, outcome.status) << outcome.err;  // not -1: it did not block
        EXPECT_EQ(1u, countLines(outcome.err, "binder: not tracing to " + path +
                                                      " (BINDER_TRACE): "))
                << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.why)) << outcome.err;
        EXPECT_EQ(0u, countLines(outcome.err, "binder-trace")) << outcome.err;
        c.check();
    }
    // A device named directly is no regular file either.
    const Outcome outcome = traceWith("/dev/null");
    EXPECT_EQ(0, outcome.status);
    EXPECT_NE(std::string::npos, outcome.err.find("it is not a regular file")) << outcome.err;
}

TEST_F(TraceSinkTest, AFileOfAnotherUserIsRefusedAndLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: gives the file to another user";
    // Made beforehand for everyone to write, by another user.
    const std::string path = mRoot + "/shared.trace";
    ASSERT_TRUE(writeText(path, "theirs\n", 0666));
    ASSERT_EQ(0, chown(path.c_str(), 4242, 4242));
    const Outcome outcome = traceWith(path);
    EXPECT_EQ(0, outcome.status) << outcome.err;
    EXPECT_NE(std::string::npos,
              outcome.err.find("binder: not tracing to " + path +
                               " (BINDER_TRACE): it belongs to uid 4242, not to this process's "
                               "uid 0"))
            << outcome.err;
    EXPECT_EQ("theirs\n", fileText(path));
}

}  // namespace
