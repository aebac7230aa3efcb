/*
 * Turns policy text into a list of rules, finds the rule that governs an instance name, and writes
 * the text back in uids. parse() cuts the text into lines, drops comments, splits the fields and
 * has parseRule() check them and resolve users through the caller's resolver. The new list
 * replaces the old one only after the last line has passed. The lookups read that list without
 * changing it, and normalized() also needs the same source text, since it places each rule by its
 * recorded line number.
 */
#include "services/access_policy.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace binder_host {

namespace {

bool separator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Runs of separators count as one and leave no empty fields, so a blank or comment-only line gives
// an empty list, which parse() skips.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        while (at < line.size() && separator(line[at])) ++at;
        if (at == line.size()) return fields;
        const size_t start = at;
        while (at < line.size() && !separator(line[at])) ++at;
        fields.push_back(line.substr(start, at - start));
    }
}

// A line without its comment.
std::string contentOf(const std::string& line) {
    // There is no quoting: '#' cuts even inside a word, so "a#b 5 *" becomes "a" and then fails
    // the field count.
    const size_t hash = line.find('#');
    return hash == std::string::npos ? line : line.substr(0, hash);
}

// Blank lines are kept because index + 1 serves as the line number, while a final newline adds no
// extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool allDigits(const std::string& s) {
    // all_of is true for an empty string, so emptiness is tested separately; std::stoull in
    // userOf() would throw on one.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A uid or a user name; (uid_t)-1 is never a user (it means "no change" to
// the system calls).
bool userOf(const std::string& field, const UserResolver& users, const char* role, uid_t* uid,
            std::string* error) {
    if (allDigits(field)) {
        // The length test runs first, so std::stoull never gets a number too big for 64 bits,
        // which would make it throw. Ten digits still reach past 32 bits, hence the second test:
        // 4294967294 is the largest uid accepted.
        if (field.size() > 10 || std::stoull(field) >= 0xFFFFFFFFull) {
            *error = "the " + std::string(role) + " " + field + " is not a uid";
            return false;
        }
        *uid = static_cast<uid_t>(std::stoull(field));
        return true;
    }
    if (users == nullptr || !users(field, uid) || *uid == static_cast<uid_t>(-1)) {
        *error = "the " + std::string(role) + " \"" + field + "\" is not a user";
        return false;
    }
    return true;
}

// May leave `rule` half filled on failure; parse() then discards it.
bool parseRule(const std::vector<std::string>& fields, const UserResolver& users, AccessRule* rule,
               std::string* error) {
    if (fields.size() != 3) {
        *error = "expected three fields (instance, owner, clients), found " +
                 std::to_string(fields.size());
        return false;
    }
    const std::string& instance = fields[0];
    const size_t star = instance.find('*');
    // find() gives the first '*', so a second one is refused too: in "a**" the first is at 1 but
    // the last byte is at 2.
    if (star != std::string::npos && star != instance.size() - 1) {
        *error = "'*' may only be the last byte of the instance \"" + instance + "\"";
        return false;
    }
    rule->pattern = instance;
    rule->prefix = star != std::string::npos;
    if (!userOf(fields[1], users, "owner", &rule->owner, error)) return false;

    const std::string& clients = fields[2];
    if (clients == "*") {
        rule->everyone = true;
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = clients.find(',', start);
        const std::string entry =
                clients.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Catches a leading, doubled or trailing comma. For "5," the second pass starts at 2, the
        // end of the string, where substr() still returns an empty entry.
        if (entry.empty()) {
            *error = "the clients \"" + clients + "\" have an empty entry";
            return false;
        }
        if (entry == "*") {
            *error = "'*' in the clients stands alone (it means everyone)";
            return false;
        }
        uid_t uid = 0;
        if (!userOf(entry, users, "client", &uid, error)) return false;
        rule->clients.push_back(uid);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // allows() searches this list by bisection, so it must be sorted. Duplicates can also come
    // from a user given once by name and once by uid.
    std::sort(rule->clients.begin(), rule->clients.end());
    rule->clients.erase(std::unique(rule->clients.begin(), rule->clients.end()), rule->clients.end());
    return true;
}

// Joined without spaces, because a space would split the list into several fields when the text is
// parsed again.
std::string uidList(const std::vector<uid_t>& uids) {
    std::string text;
    for (uid_t uid : uids) {
        if (!text.empty()) text += ",";
        text += std::to_string(uid);
    }
    return text;
}

}  // namespace

bool AccessRule::covers(const std::string& instance) const {
    if (!prefix) return instance == pattern;
    // The length leaves out the '*'. "cam*" compares three bytes and so covers "cam" itself; a
    // lone "*" compares none and covers every name.
    const size_t length = pattern.size() - 1;
    return instance.size() >= length && instance.compare(0, length, pattern, 0, length) == 0;
}

bool AccessRule::allows(uid_t uid) const {
    return uid == 0 || uid == owner || everyone ||
           std::binary_search(clients.begin(), clients.end(), uid);
}

std::string AccessRule::describeClients() const {
    if (everyone) return "everyone";
    std::string text;
    for (uid_t uid : clients) {
        // These two may call anyway, so a list holding just them reads as "nobody else".
        if (uid == owner || uid == 0) continue;
        if (!text.empty()) text += ", ";
        text += describeUser(uid);
    }
    return text.empty() ? "nobody else" : text;
}

std::string describeUser(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system states no limit, so the buffer then starts at 4096
    // bytes.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 4096 bytes, eight doublings reach the 1 MiB
        // cap; a further ERANGE falls through to the plain uid.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return "uid " + std::to_string(uid);
        // pw_name points into `buffer`, so the name is copied before the buffer goes away.
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
}

bool systemUserId(const std::string& name, uid_t* uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A lookup error and an unknown name give the same answer, and *uid is left untouched.
        if (rc != 0 || found == nullptr) return false;
        *uid = found->pw_uid;
        return true;
    }
}

Result AccessPolicy::parse(const std::string& text, const UserResolver& users, int* errorLine) {
    *errorLine = 0;
    if (text.size() > kMaxPolicyBytes) {
        return Result::fail(STATUS_BAD_VALUE,
                            "larger than " + std::to_string(kMaxPolicyBytes) + " bytes");
    }
    std::vector<AccessRule> rules;
    std::map<std::string, int> lineOfPattern;
    const std::vector<std::string> lines = linesOf(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i + 1);
        // Checked before the comment is cut, so a NUL is refused there too. systemUserId() passes
        // names as C strings, which would end early at a NUL.
        if (lines[i].find('\0') != std::string::npos) {
            *errorLine = number;
            return Result::fail(STATUS_BAD_VALUE, "contains a NUL byte");
        }
        const std::vector<std::string> fields = fieldsOf(contentOf(lines[i]));
        if (fields.empty()) continue;
        AccessRule rule;
        rule.line = number;
        std::string error;
        if (!parseRule(fields, users, &rule, &error)) {
            *errorLine = number;
            return Result::fail(STATUS_BAD_VALUE, std::move(error));
        }
        // The key is the pattern as written, so "a" and "a*" may both appear. emplace() keeps an
        // existing entry, so `it` then gives the line of the first rule.
        const auto [it, fresh] = lineOfPattern.emplace(rule.pattern, number);
        if (!fresh) {
            *errorLine = number;
            return Result::fail(STATUS_BAD_VALUE, "repeats the instance \"" + rule.pattern +
                                                          "\" of line " +
                                                          std::to_string(it->second));
        }
        rules.push_back(std::move(rule));
    }
    // Reached only when no line failed, which keeps the old rules on any error. Pointers handed
    // out earlier by ruleFor() end here.
    mRules = std::move(rules);
    return {};
}

const AccessRule* AccessPolicy::ruleFor(const std::string& instance) const {
    const AccessRule* best = nullptr;
    for (const AccessRule& rule : mRules) {
        if (!rule.covers(instance)) continue;
        if (!rule.prefix) return &rule;  // patterns are unique: the one exact rule
        // Two different prefixes of equal length cannot both cover one name, so there are no ties.
        // For "cam.rear", "cam.*" wins over "*".
        if (best == nullptr || rule.pattern.size() > best->pattern.size()) best = &rule;
    }
    return best;
}

std::vector<uid_t> AccessPolicy::owners() const {
    std::vector<uid_t> owners;
    for (const AccessRule& rule : mRules) owners.push_back(rule.owner);
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}

std::string AccessPolicy::normalized(const std::string& sourceText) const {
    std::vector<std::string> lines = linesOf(sourceText);
    for (const AccessRule& rule : mRules) {
        // Skips a rule whose line does not exist in the text passed in.
        if (rule.line < 1 || static_cast<size_t>(rule.line) > lines.size()) continue;
        std::string& line = lines[static_cast<size_t>(rule.line - 1)];
        // The rule as written stays as a comment, so names remain readable.
        std::string written;
        // Built from the fields, so the spacing collapses to single spaces and the rule's former
        // trailing comment is dropped.
        for (const std::string& field : fieldsOf(contentOf(line))) {
            written += (written.empty() ? "" : " ") + field;
        }
        // "cam*  1000  1002,1001" becomes "cam*", "1000" and "1001,1002" separated by tabs, then
        // "# cam* 1000 1002,1001".
        line = rule.pattern + "\t" + std::to_string(rule.owner) + "\t" +
               (rule.everyone ? std::string("*") : uidList(rule.clients)) + "\t# " + written;
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace binder_host
