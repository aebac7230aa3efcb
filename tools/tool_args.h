// Command-line arguments of the tools in this folder. Every tool reads its
// arguments through Arguments, so every tool refuses the same mistakes in
// the same words and answers --help and --version alike:
//
//   <tool>: unknown command "lst"
//   <tool>: unknown option "--frob"
//   <tool>: missing value for --count (MESSAGES)
//   <tool>: bad value "x" for --count: a whole number from 0 to 1000
//   <tool>: bad value "" for --instance: a name cannot be empty
//   <tool>: missing NAME
//   <tool>: unexpected argument "extra"
//
// each followed by the line `Run "<tool> --help" for the usage.` on standard
// error and exit status kUsageError. --help and -h print the tool's help on
// standard output, --version prints "<tool> <version>"; both exit 0.
//
// An option's value is the rest of the argument after '=' (--count=3) or the
// next argument, unless that one is itself a long option. "--" ends the
// options: what follows is positional.
//
// The refusals end the process with std::exit, so parse before starting
// any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <binder_host/version.h>

namespace tool {

// The exit status of a usage error, the same in every tool.
constexpr int kUsageError = 2;

// The environment that changes what every tool does, read by the runtime
// (docs/services.md, "Settings").
inline constexpr const char* kSettingsHelp =
        "\n"
        "Settings (environment; docs/services.md, \"Settings\"):\n"
        "  BINDER_SOCKET_DIR   the socket directory (else $XDG_RUNTIME_DIR/binder, else\n"
        "                      /tmp/binder-<uid>)\n"
        "  BINDER_SOCKET_MODE  octal bits added to the mode of the sockets it publishes\n"
        "  BINDER_TRACE        1: a line per transaction on standard error; a path: the\n"
        "                      lines appended to that file\n"
        "  BINDER_MAX_TRANSACTION_BYTES, BINDER_MAX_FDS, BINDER_MAX_THREADS,\n"
        "  BINDER_MAX_NESTING, BINDER_MAX_SOCKETS, BINDER_MAX_QUEUED_BYTES,\n"
        "  BINDER_MAX_QUEUED_FDS, BINDER_MAX_QUEUED_ONEWAY, BINDER_PARTIAL_TIMEOUT_MS,\n"
        "  BINDER_MAX_CONNECTIONS\n"
        "                      the runtime's limits on what peers may send and hold\n";

class Arguments {
  public:
    // `help` is the whole --help text, starting with the usage lines. Both
    // strings must outlive the object.
    Arguments(const char* tool, const char* help, int argc, char** argv)
        : mTool(tool), mHelp(help), mArgs(argv + 1, argv + (argc > 0 ? argc : 1)) {}

    // Moves to the next argument; false when none is left. Answers --help and
    // --version (outside "--") itself.
    bool next() {
        if (mAt + 1 >= mArgs.size()) {
            mAt = mArgs.size();
            return false;
        }
        ++mAt;
        mMatched.clear();
        if (!mOptionsEnded && mArgs[mAt] == "--") {
            mOptionsEnded = true;
            return next();
        }
        if (isOption() && (mArgs[mAt] == "--help" || mArgs[mAt] == "-h")) {
            std::fputs(mHelp, stdout);
            std::fputs(kSettingsHelp, stdout);
            std::exit(0);
        }
        if (isOption() && mArgs[mAt] == "--version") {
            std::printf("%s %s\n", mTool, AUDIOREMOTE_VERSION);
            std::exit(0);
        }
        return true;
    }

    const std::string& current() const { return mArgs[mAt]; }

    // The current argument looks like an option: it starts with '-', is
    // longer than that, and comes before any "--".
    bool isOption() const {
        const std::string& a = mArgs[mAt];
        return !mOptionsEnded && a.size() > 1 && a[0] == '-';
    }

    // The current argument is the option `longName` (also as
    // --name=value) or `shortName`; either may be null.
    bool is(const char* longName, const char* shortName) {
        if (!isOption()) return false;
        const std::string& a = mArgs[mAt];
        if ((longName != nullptr && (a == longName || a.rfind(std::string(longName) + "=", 0) == 0)) ||
            (shortName != nullptr && a == shortName)) {
            const size_t eq = a.find('=');
            mMatched = eq == std::string::npos ? a : a.substr(0, eq);
            return true;
        }
        return false;
    }

    // The value of the option that is() just matched; refuses a missing one.
    std::string value(const char* valueName) {
        const std::string& a = mArgs[mAt];
        const size_t eq = a.find('=');
        if (eq != std::string::npos && a.rfind("--", 0) == 0) return a.substr(eq + 1);
        if (mAt + 1 >= mArgs.size() || mArgs[mAt + 1].rfind("--", 0) == 0) {
            refuse("missing value for " + mMatched + " (" + valueName + ")");
        }
        return mArgs[++mAt];
    }

    // A value that is a whole decimal number in [min, max].
    long number(const char* valueName, long min, long max) {
        const std::string option = mMatched;
        const std::string text = value(valueName);
        char* end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || n < min || n > max) {
            refuse("bad value \"" + text + "\" for " + option + ": a whole number from " +
                   std::to_string(min) + " to " + std::to_string(max));
        }
        return n;
    }

    // A value that is a non-empty name.
    std::string name(const char* valueName) {
        const std::string option = mMatched;
        std::string text = value(valueName);
        if (text.empty()) refuse("bad value \"\" for " + option + ": a name cannot be empty");
        return text;
    }

    // A positional argument that names something (the current one); refuses
    // an option in its place or an empty one.
    std::string positionalName(const char* valueName) {
        if (isOption()) unknown();
        if (current().empty()) {
            refuse(std::string("bad value \"\" for ") + valueName + ": a name cannot be empty");
        }
        return current();
    }

    // The arguments after the current one, as they are; parsing ends.
    std::vector<std::string> rest() {
        std::vector<std::string> out(mArgs.begin() + static_cast<long>(mAt + 1), mArgs.end());
        mAt = mArgs.size();
        return out;
    }

    // "<tool>: <what>", the hint to --help, exit status kUsageError.
    [[noreturn]] void refuse(const std::string& what) const {
        std::fprintf(stderr, "%s: %s\nRun \"%s --help\" for the usage.\n", mTool, what.c_str(),
                     mTool);
        std::exit(kUsageError);
    }
    // The current argument fits nowhere: an unknown option or an unexpected
    // positional argument.
    [[noreturn]] void unknown() const {
        refuse((isOption() ? "unknown option \"" : "unexpected argument \"") + current() + "\"");
    }
    [[noreturn]] void unknownCommand() const {
        refuse("unknown command \"" + current() + "\"");
    }
    // A required argument is absent: "missing NAME".
    [[noreturn]] void missing(const char* valueName) const {
        refuse(std::string("missing ") + valueName);
    }

  private:
    const char* const mTool;
    const char* const mHelp;
    const std::vector<std::string> mArgs;
    size_t mAt = static_cast<size_t>(-1);  // before the first argument
    bool mOptionsEnded = false;
    std::string mMatched;  // the option name is() matched, without "=value"
};

}  // namespace tool
