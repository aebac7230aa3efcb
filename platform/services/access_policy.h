// The access policy of a shared socket directory (docs/services.md,
// "Sharing services between users"): who may publish each instance name and
// who may call it.
//
// The text has one rule per line; '#' starts a comment that runs to the end
// of the line; fields are separated by spaces or tabs (a '\r' counts as a
// space, for files written on other systems):
//
//   <instance>  <owner>  <clients>
//
//   <instance>  an instance name, or a prefix followed by a single '*' (its
//               last byte); a lone '*' covers every name.
//   <owner>     a user name or a numeric uid: the only user besides root who
//               may publish the names the rule covers.
//   <clients>   '*' (everyone) or a comma-separated list of user names or
//               uids. The owner and root may always call.
//
// A field made only of digits is a uid, never a user name. The rule of a name
// is its exact rule if there is one, else the covering prefix rule with the
// longest prefix; a name that no rule covers may not be published. Any
// malformed line refuses the whole text.
//
// Nothing here touches the file system; user names are resolved through the
// resolver given to parse().
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <android/binder_status.h>

#include "base/result.h"

namespace binder_host {

struct AccessRule {
    std::string pattern;  // as written, with its '*' when it is a prefix rule
    bool prefix = false;
    uid_t owner = 0;
    bool everyone = false;       // clients '*'
    std::vector<uid_t> clients;  // sorted, without duplicates; empty with `everyone`
    int line = 0;                // 1-based, in the text it was parsed from

    bool covers(const std::string& instance) const;
    // Root, the owner, and the clients (everyone with '*').
    bool allows(uid_t uid) const;
    // Who besides the owner and root may call it: "everyone" or
    // "audioserver (uid 1002), uid 1005" (describeUser each; or "nobody else").
    std::string describeClients() const;
};

// Turns a user name into a uid; false when there is no such user. A null
// resolver knows no names (only uids are accepted).
using UserResolver = bool (*)(const std::string& name, uid_t* uid);
// The system's user database (getpwnam_r).
bool systemUserId(const std::string& name, uid_t* uid);
// A uid as messages show it: "audioserver (uid 1002)" for a uid the user
// database names (getpwuid_r), "uid 1002" for one it does not. A policy
// names users, so its messages name them too.
std::string describeUser(uid_t uid);

class AccessPolicy {
  public:
    // Parses `text`. A failure (STATUS_BAD_VALUE) gives the reason, with
    // *errorLine the 1-based line at fault (0 for the text as a whole), and
    // leaves this policy unchanged.
    Result parse(const std::string& text, const UserResolver& users, int* errorLine);

    // The rule of `instance` (see above), or null. Valid while the policy is.
    const AccessRule* ruleFor(const std::string& instance) const;
    const std::vector<AccessRule>& rules() const { return mRules; }
    // The owners of all rules, sorted, without duplicates.
    std::vector<uid_t> owners() const;

    // `sourceText` (the text this policy was parsed from) with every rule
    // rewritten in uids: comment and blank lines are kept and every rule stays
    // on its line, so that a line number means the same in both texts. The
    // result parses to the same policy without any user lookup.
    std::string normalized(const std::string& sourceText) const;

  private:
    std::vector<AccessRule> mRules;  // in the order of the text
};

// The largest policy text accepted, in bytes.
constexpr size_t kMaxPolicyBytes = 1 << 20;

}  // namespace binder_host
