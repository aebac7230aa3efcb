// How binder-tool list shows a description of the socket directory
// (binder_host::describeServiceDirectory): a table for people, or JSON for
// scripts (docs/services.md, "binder-tool list --json" has the shape).
//
// Table: one row per service, columns NAME, STATE, PID, OWNER, INTERFACE,
// VERSION, CLIENTS, then what did not answer. A "-" is a value that does not
// apply (a stale socket has no pid), a "?" one the service did not tell.
// Names and descriptors are shown with every byte outside printable ASCII as
// \xNN, so that a name cannot break the table or the terminal.
//
// JSON: valid whatever the names hold. A name or descriptor that is not
// UTF-8 has each stray byte replaced by U+FFFD; "file" is the name's socket
// file name, which is ASCII and tells every name apart.
#pragma once

#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <binder_host/service_directory.h>

namespace tool {

// The user name of `uid`, or empty.
inline std::string userName(uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    return user != nullptr ? user->pw_name : "";
}

// "alice (uid 1000)", or "(uid 1000)" for a uid without a user.
inline std::string userText(uid_t uid) {
    const std::string name = userName(uid);
    return (name.empty() ? std::string() : name + " ") + "(uid " + std::to_string(uid) + ")";
}

// Bytes outside printable ASCII, and backslashes, as \xNN.
inline std::string printable(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(ch);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0.
inline size_t utf8Sequence(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;   // no overlong forms
        if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return length;
}

// A JSON string literal of `text`.
inline std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8Sequence(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

inline std::string jsonUser(uid_t uid) {
    const std::string name = userName(uid);
    return "{\"uid\": " + std::to_string(uid) +
           ", \"user\": " + (name.empty() ? "null" : jsonString(name)) + "}";
}

inline const char* stateWord(binder_host::InstanceDescription::State state) {
    switch (state) {
        case binder_host::InstanceDescription::State::kRunning:
            return "running";
        case binder_host::InstanceDescription::State::kStale:
            return "stale";
        case binder_host::InstanceDescription::State::kNotAllowed:
            return "not-allowed";
    }
    return "stale";
}

// What /proc says of a service's process.
inline std::string processWord(binder_host::InstanceDescription::Process process) {
    using Process = binder_host::InstanceDescription::Process;
    switch (process) {
        case Process::kRunning: return "running";
        case Process::kStopped: return "stopped";
        case Process::kZombie: return "zombie";
        case Process::kGone: return "gone";
        case Process::kUnknown: break;
    }
    return "unknown";
}

// The table's STATE: of a running service, how its process stands (a
// stopped or exited process, or one that did not answer in time).
inline std::string tableState(const binder_host::InstanceDescription& item) {
    using Process = binder_host::InstanceDescription::Process;
    if (item.state != binder_host::InstanceDescription::State::kRunning) {
        return stateWord(item.state);
    }
    if (item.process == Process::kStopped || item.process == Process::kZombie) {
        return processWord(item.process);
    }
    if (!item.unanswered.empty()) return "not-answering";
    return "running";
}

// What did not answer, as the table's last column says it.
inline std::string unansweredText(const std::string& question, std::chrono::seconds limit) {
    if (question == "connection") return "accepts no connection (its backlog is full)";
    return "no answer to " + question + " within " + std::to_string(limit.count()) + " s";
}

inline void printJson(const binder_host::ServiceDirectoryDescription& dir) {
    using State = binder_host::InstanceDescription::State;
    std::string out = "{\n  \"directory\": " + jsonString(dir.path) + ",\n  \"shared\": " +
                      (dir.shared ? "true" : "false") + ",\n  \"services\": [";
    bool first = true;
    for (const binder_host::InstanceDescription& item : dir.instances) {
        const bool running = item.state == State::kRunning;
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"name\": " + jsonString(item.name);
        out += ", \"file\": " + jsonString(binder_host::socketFileName(item.name));
        out += ", \"state\": \"" + std::string(stateWord(item.state)) + "\"";
        out += ", \"process\": " +
               (running && item.process != binder_host::InstanceDescription::Process::kUnknown
                        ? "\"" + processWord(item.process) + "\""
                        : std::string("null"));
        out += ", \"pid\": " + (running && item.pid > 0 ? std::to_string(item.pid) : "null");
        out += ", \"owner\": " + jsonUser(item.owner);
        out += ", \"service_user\": " +
               (running && item.pid > 0 ? jsonUser(item.serviceUid) : "null");
        out += ", \"interface\": " +
               (item.descriptor.empty() ? "null" : jsonString(item.descriptor));
        out += ", \"version\": " + (item.version ? std::to_string(*item.version) : "null");
        out += ", \"clients\": ";
        if (!item.clients) {
            out += "null";
        } else {
            out += "[";
            for (size_t i = 0; i < item.clients->size(); ++i) {
                const binder_host::ClientDescription& c = (*item.clients)[i];
                const std::string name = userName(c.uid);
                out += (i == 0 ? "" : ", ") + std::string("{\"pid\": ") + std::to_string(c.pid) +
                       ", \"uid\": " + std::to_string(c.uid) +
                       ", \"user\": " + (name.empty() ? "null" : jsonString(name)) + "}";
            }
            out += "]";
        }
        out += ", \"unanswered\": " +
               (item.unanswered.empty() ? "null" : jsonString(item.unanswered));
        out += "}";
    }
    out += first ? "]" : "\n  ]";
    out += ",\n  \"unlisted\": [";
    for (size_t i = 0; i < dir.unlisted.size(); ++i) {
        const binder_host::UnlistedDirectory& u = dir.unlisted[i];
        out += (i == 0 ? "\n" : ",\n") + std::string("    {\"directory\": ") + jsonString(u.path) +
               ", \"owner\": " + jsonUser(u.owner) + ", \"reason\": " + jsonString(u.why) + "}";
    }
    out += dir.unlisted.empty() ? "]\n}\n" : "\n  ]\n}\n";
    std::fputs(out.c_str(), stdout);
}

inline void printTable(const binder_host::ServiceDirectoryDescription& dir,
                       std::chrono::seconds limit) {
    using State = binder_host::InstanceDescription::State;
    std::printf("services in %s%s:\n", printable(dir.path).c_str(),
                dir.shared ? " (shared, under its .policy)" : "");
    // A directory of an owner that this user may not read hides that
    // owner's services: say so rather than list nothing.
    for (const binder_host::UnlistedDirectory& u : dir.unlisted) {
        std::printf("  (not listed: the services of %s; %s)\n", userText(u.owner).c_str(),
                    printable(u.why).c_str());
    }
    if (dir.instances.empty()) {
        if (dir.unlisted.empty()) std::printf("  (none)\n");
        return;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"NAME", "STATE", "PID", "OWNER", "INTERFACE", "VERSION", "CLIENTS", ""});
    for (const binder_host::InstanceDescription& item : dir.instances) {
        const bool running = item.state == State::kRunning;
        std::string pid = "-";
        if (running) {
            pid = item.pid > 0 ? std::to_string(item.pid) : "?";
            if (item.pid > 0 && item.serviceUid != item.owner) {
                pid += " as " + userText(item.serviceUid);
            }
        }
        // What a running service did not tell is "?", the rest "-".
        const std::string unknown = running ? "?" : "-";
        std::string clients = unknown;
        if (item.clients) {
            clients.clear();
            for (const binder_host::ClientDescription& c : *item.clients) {
                clients += (clients.empty() ? "" : ", ") + std::to_string(c.pid) + " " +
                           userText(c.uid);
            }
            if (clients.empty()) clients = "none";
        }
        rows.push_back({printable(item.name), tableState(item), pid, userText(item.owner),
                        item.descriptor.empty() ? unknown : printable(item.descriptor),
                        item.version ? std::to_string(*item.version) : unknown, clients,
                        item.unanswered.empty() ? "" : unansweredText(item.unanswered, limit)});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line = " ";
        // Columns up to the last that is not empty, each padded to its width.
        size_t last = row.size();
        while (last > 0 && row[last - 1].empty()) --last;
        for (size_t i = 0; i < last; ++i) {
            line += " " + row[i];
            if (i + 1 < last) line += std::string(widths[i] - row[i].size() + 1, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace tool
