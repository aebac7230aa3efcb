// Fuzz target: the texts that another user or a peer controls and that the
// runtime and the tools read or show (input format in fuzz_formats.h).
//
// - An access policy, parsed by AccessPolicy::parse as a shared directory's
//   .policy is, with a resolver that knows a few users or none. A failed
//   parse names a line of the text and leaves the policy it was parsed into
//   as it was. A policy that parses has well-formed rules (a '*' only last,
//   clients sorted and unique, each on its own line in order), its owners
//   are its rules' owners, the rule of a name is the exact rule or else the
//   covering prefix rule with the longest prefix, and its normalized text
//   parses, without any user lookup, to the same rules on the same lines.
// - The tools' escaping of names and descriptors (tools/tool_listing.h): the
//   table's form is printable ASCII, the JSON string is valid JSON.
// - The trace line of a call whose descriptor, code and status are the
//   input's: one line of printable ASCII.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_formats.h"
#include "fuzz_json.h"
#include "fuzz_support.h"
#include "objects/trace.h"
#include "services/access_policy.h"
#include "services/service_location.h"
#include "tool_listing.h"

namespace {

using namespace fuzz;
using namespace fuzz::text_format;
using binder_host::AccessPolicy;
using binder_host::AccessRule;

bool knownUser(const std::string& name, uid_t* uid) {
    for (const User& user : kUsers) {
        if (name == user.name) {
            *uid = user.uid;
            return true;
        }
    }
    return false;
}

bool sameRule(const AccessRule& a, const AccessRule& b) {
    return a.pattern == b.pattern && a.prefix == b.prefix && a.owner == b.owner &&
           a.everyone == b.everyone && a.clients == b.clients && a.line == b.line;
}

bool sameRules(const std::vector<AccessRule>& a, const std::vector<AccessRule>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!sameRule(a[i], b[i])) return false;
    }
    return true;
}

// Lines as the parser counts them: a last line without its '\n' counts.
int lineCount(const std::string& text) {
    int lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The rule of `instance` by the documented rule, found the slow way.
const AccessRule* expectedRule(const std::vector<AccessRule>& rules, const std::string& instance) {
    const AccessRule* best = nullptr;
    for (const AccessRule& rule : rules) {
        if (!rule.prefix) {
            if (rule.pattern == instance) return &rule;
            continue;
        }
        const std::string prefix = rule.pattern.substr(0, rule.pattern.size() - 1);
        if (instance.compare(0, prefix.size(), prefix) != 0) continue;
        if (best == nullptr || rule.pattern.size() > best->pattern.size()) best = &rule;
    }
    return best;
}

void checkRules(const AccessPolicy& policy, const std::string& text) {
    const std::vector<AccessRule>& rules = policy.rules();
    std::set<uid_t> owners;
    int lastLine = 0;
    for (const AccessRule& rule : rules) {
        FUZZ_CHECK(!rule.pattern.empty());
        const size_t star = rule.pattern.find('*');
        FUZZ_CHECK(rule.prefix == (star != std::string::npos));
        FUZZ_CHECK(!rule.prefix || star == rule.pattern.size() - 1);
        FUZZ_CHECK(rule.owner != static_cast<uid_t>(-1));
        FUZZ_CHECK(!rule.everyone || rule.clients.empty());
        for (size_t i = 1; i < rule.clients.size(); ++i) {
            FUZZ_CHECK(rule.clients[i - 1] < rule.clients[i]);
        }
        FUZZ_CHECK(rule.line > lastLine && rule.line <= lineCount(text));
        lastLine = rule.line;
        FUZZ_CHECK(rule.allows(0) && rule.allows(rule.owner));
        FUZZ_CHECK(!rule.describeClients().empty());
        FUZZ_CHECK(!binder_host::describeRule(rule, "/shared").empty());
        owners.insert(rule.owner);
    }
    const std::vector<uid_t> listed = policy.owners();
    FUZZ_CHECK(std::vector<uid_t>(owners.begin(), owners.end()) == listed);

    // Names around every pattern: itself, without its '*', one byte longer,
    // cut short.
    for (const AccessRule& rule : rules) {
        const std::string bare =
                rule.prefix ? rule.pattern.substr(0, rule.pattern.size() - 1) : rule.pattern;
        for (const std::string& name :
             {rule.pattern, bare, bare + "x", bare.substr(0, bare.size() / 2), std::string()}) {
            FUZZ_CHECK(policy.ruleFor(name) == expectedRule(rules, name));
        }
    }
}

void checkPolicy(const std::string& text, bool knownUsers) {
    const binder_host::UserResolver users = knownUsers ? knownUser : nullptr;
    int line = -1;
    AccessPolicy policy;
    // Parsed into a policy that holds rules already: a failure keeps them.
    FUZZ_CHECK(policy.parse("held.* 1001 *\nheld 0 1002,1001\n", nullptr, &line).ok());
    const std::vector<AccessRule> held = policy.rules();
    if (const binder_host::Result parsed = policy.parse(text, users, &line); !parsed) {
        FUZZ_CHECK(parsed.status() == STATUS_BAD_VALUE && !parsed.reason().empty());
        FUZZ_CHECK(line >= 0 && line <= lineCount(text));
        FUZZ_CHECK(sameRules(policy.rules(), held));
        return;
    }
    FUZZ_CHECK(line == 0);
    checkRules(policy, text);

    const std::string normalized = policy.normalized(text);
    AccessPolicy again;
    FUZZ_CHECK(again.parse(normalized, nullptr, &line).ok());
    FUZZ_CHECK(sameRules(again.rules(), policy.rules()));
    FUZZ_CHECK(lineCount(normalized) == lineCount(text));
}

void checkEscaping(const std::string& text) {
    for (const char c : tool::printable(text)) {
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    }
    FUZZ_CHECK(JsonCheck::valid(tool::jsonString(text)));
}

void checkTraceLine(const std::string& text, uint8_t flags, uint32_t code, int32_t status) {
    binder_host::TraceRecord record;
    record.sent = (code & 1) != 0;
    record.peerUid = 1001;
    record.peerPid = 4242;
    record.handle = (flags & kHandle) != 0 ? static_cast<int64_t>(code % 7) : -1;
    record.object = &record;
    record.descriptor = text;
    record.code = code;
    record.flags = (flags & kOneway) != 0 ? FLAG_ONEWAY : 0;
    record.requestBytes = text.size();
    record.replyBytes = 4;
    record.status = status;
    record.hasReplyException = (flags & kException) != 0;
    record.replyException = status;
    record.began = std::chrono::system_clock::time_point();
    const std::string line = binder_host::formatTrace(record, 1);
    for (const char c : line) {
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t flags = input.u8();
    const uint32_t code = input.u32();
    const auto status = static_cast<int32_t>(input.u32());
    const std::vector<uint8_t> bytes = input.rest();
    const std::string text(bytes.begin(), bytes.end());
    checkPolicy(text, (flags & kKnownUsers) != 0);
    checkEscaping(text);
    checkTraceLine(text, flags, code, status);
    return 0;
}
