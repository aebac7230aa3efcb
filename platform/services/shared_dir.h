// A shared socket directory: one directory, prepared by root with
// prepareSharedDirectory (binder-tool share), in which services and clients
// of several users meet under an access policy (access_policy.h;
// docs/services.md, "Sharing services between users").
//
//   DIR/            root's, 0755. Only what is listed here counts.
//   DIR/.policy     root's, 0644: the policy in force, every user as a uid,
//                   each rule on the line it had in the file it came from.
//   DIR/uid-<N>/    N's, one per owner of a rule: the sockets of the names
//                   that N owns, laid out as in a per-user socket directory
//                   (socket_dir.h). 0700 plus read and search for the
//                   clients of N's rules through an access list; 0755 when
//                   one of N's rules allows everyone (or the file system has
//                   no access lists).
//
// Since only root may write DIR and only N (and root) may write uid-N, no
// other user can place, replace or rename a socket where a client looks for
// N's services. A directory is shared when it is root's, nobody else may
// write it, and it holds a .policy that is a regular file of root's that
// nobody else may write; anything else is a per-user socket directory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "services/access_policy.h"
#include "transport/unique_fd.h"

namespace binder_host {

constexpr char kPolicyFileName[] = ".policy";

// "uid-<N>": the directory of one owner's services in a shared directory.
std::string ownerDirectoryName(uid_t owner);

enum class SharedState {
    kNotShared,  // no .policy: a per-user directory
    kShared,     // *policy holds the policy in force
    kBroken,     // a .policy that may not be trusted or does not parse; *error says why
};
// Reads the policy of `dirFd`, an open directory of root's that nobody else
// may write, whose path is `path` (for messages). Policies are cached by the
// file's identity and change time, so an unchanged file is read once per
// process; replacing the file (as prepareSharedDirectory does) is seen at the
// next call.
SharedState readSharedPolicy(int dirFd, const std::string& path,
                             std::shared_ptr<const AccessPolicy>* policy, std::string* error);

// Opens DIR/uid-<owner> (`dirFd` is DIR, at `path`) and checks that it is a
// real directory of `owner`'s that nobody else may write, into *out. A
// failure's reason is ready to log.
Result openOwnerDirectory(int dirFd, const std::string& path, uid_t owner, UniqueFd* out);

// Reads and validates the policy file at `path`, resolving user names, and
// checks that its copy in uids (AccessPolicy::normalized, what share writes)
// parses without user names and fits in kMaxPolicyBytes. A failure's
// reason is "<path>:<line>: <reason>" (or "<path>: <reason>").
Result readPolicyFile(const std::string& path, AccessPolicy* policy, std::string* text);

// Makes `dir` (created with its parents when missing, 0755) a shared
// directory under the policy file `policyPath`: validates the policy first
// (nothing changes when it is malformed, or when its copy in uids would not
// be accepted by readSharedPolicy), gives every owner its directory with the
// modes above, then replaces DIR/.policy in one step. `dir` is opened one
// component at a time from "/" without following a symlink, and refused
// unless every directory above it is one that only root may change (root's
// and writable by nobody else, or sticky with a component of root's in
// it), so that nobody can point share at another directory of root's.
// Idempotent; run again to apply a changed policy. Needs root. *report
// holds what was done or why it failed, one line per item.
bool prepareSharedDirectory(const std::string& dir, const std::string& policyPath,
                            std::string* report);

}  // namespace binder_host
