// How binder-tool calls shows a service process's calls in flight
// (binder_host::describeCalls): a table for people, or JSON for scripts
// (docs/services.md, "binder-tool calls" has the shape). Text the service
// sent is shown as tool_listing.h shows names: \xNN outside printable ASCII
// in the table, valid JSON strings in JSON.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <binder_host/service_directory.h>

#include "tool_listing.h"

namespace tool {

// An empty cell would leave a gap in the table that is hard to tell from padding, so it becomes
// "-".
inline std::string orDash(const std::string& text) { return text.empty() ? "-" : printable(text); }

// Scripts get null, not "", for a text that is empty, the counterpart of the dash in the table.
inline std::string jsonOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonString(text);
}

// Integer division drops the fraction: 1999 microseconds show as "1 ms" and 999 as "0 ms".
inline std::string millisText(int64_t micros) { return std::to_string(micros / 1000) + " ms"; }

// Rows padded to their columns' widths, each line indented by `indent`.
inline void printRows(const std::vector<std::vector<std::string>>& rows, const char* indent) {
    // The first pass finds each column's widest cell, header included, and grows the list to the
    // longest row, so rows may differ in length. The second pass can then subtract a cell's size
    // from its column's width without going below zero.
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line = indent;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Two spaces separate the columns: in a column 6 wide, "42" is followed by 4 + 2
            // spaces. The last cell gets no padding, so lines carry no trailing blanks.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// The code is shown even when the method's name is not known: "? (3)".
inline std::string methodText(const binder_host::CallDescription& c) {
    return (c.method.empty() ? std::string("?") : printable(c.method)) + " (" +
           std::to_string(c.code) + ")";
}

// Splits the calls by direction into two tables, each keeping the order of d.calls, then prints
// the pool, the one-way lanes and the sessions. The cells pushed below must follow the order of
// the headings, because printRows matches them by position alone.
inline void printCallsTable(const std::string& name, const binder_host::CallsDescription& d) {
    std::printf("calls in flight in pid %d (%s):\n", d.pid, printable(name).c_str());
    std::vector<std::vector<std::string>> in{
            {"THREAD", "TXN", "FROM", "OBJECT", "INTERFACE", "METHOD", "ELAPSED", "KIND"}};
    std::vector<std::vector<std::string>> out{
            {"THREAD", "TXN", "TO", "OBJECT", "INTERFACE", "METHOD", "ELAPSED", "INSIDE", "WHY"}};
    for (const binder_host::CallDescription& c : d.calls) {
        const std::string peer = std::to_string(c.peerPid) + " " + userText(c.peerUid);
        // A negative handle means the call has no object number to show.
        const std::string object = c.handle >= 0 ? std::to_string(c.handle) : "-";
        if (c.incoming) {
            in.push_back({std::to_string(c.thread), c.txn, peer, object, orDash(c.interface),
                          methodText(c), millisText(c.elapsedMicros),
                          c.oneway ? "one-way" : "two-way"});
        } else {
            // Only outgoing rows have the INSIDE and WHY columns, filled from c.inside and c.note.
            out.push_back({std::to_string(c.thread), c.txn, peer, object, orDash(c.interface),
                           methodText(c), millisText(c.elapsedMicros), orDash(c.inside),
                           c.note.empty() ? "-" : printable(c.note)});
        }
    }
    // The heading is itself a row, so a size of 1 means no calls, and the table is then replaced
    // by " none".
    std::printf("  incoming (served here):%s\n", in.size() == 1 ? " none" : "");
    if (in.size() > 1) printRows(in, "    ");
    std::printf("  outgoing (waiting for a reply):%s\n", out.size() == 1 ? " none" : "");
    if (out.size() > 1) printRows(out, "    ");
    // Busy is threads minus idle: 8 threads with 3 idle give 5. Idle is capped at the thread count
    // because the values are unsigned, and an idle count above it would otherwise wrap to a huge
    // number instead of giving 0.
    std::printf("  pool: %u threads, %u busy, limit %u%s\n", d.poolThreads,
                d.poolThreads - std::min(d.poolIdle, d.poolThreads), d.poolLimit,
                d.poolStarted ? "" : " (not started: serves only its accepted connections)");
    std::printf("  one-way lanes:%s\n", d.lanes.empty() ? " none queued" : "");
    for (const binder_host::LaneSummary& lane : d.lanes) {
        std::printf("    %s: %u queued\n", orDash(lane.interface).c_str(), lane.queued);
    }
    std::printf("  sessions:%s\n", d.sessions.empty() ? " none" : "");
    for (const binder_host::SessionSummary& s : d.sessions) {
        // The word names the peer's role: on an accepted session the other side is the client,
        // otherwise it is the service.
        std::printf("    %s pid %d %s, %u call sockets out, %u in, %u one-way queued%s\n",
                    s.accepted ? "client" : "service", s.pid, userText(s.uid).c_str(),
                    s.callSockets, s.servedSockets, s.queuedOneway,
                    s.peerServes ? "" : "; it has not started its thread pool");
    }
}

// Builds the elements of each list first, then joins them into one object and writes it in a
// single call. The text is assembled by hand, so strings go through jsonString or jsonOrNull,
// which supply the quotes, while numbers and booleans are inserted bare.
inline void printCallsJson(const binder_host::CallsDescription& d) {
    std::string in;
    std::string out;
    for (const binder_host::CallDescription& c : d.calls) {
        std::string item = "{\"txn\": " + jsonString(c.txn) +
                           ", \"thread\": " + std::to_string(c.thread) +
                           ", \"peer\": {\"pid\": " + std::to_string(c.peerPid) +
                           ", \"uid\": " + std::to_string(c.peerUid) + "}" +
                           ", \"object\": " + (c.handle >= 0 ? std::to_string(c.handle) : "null") +
                           ", \"interface\": " + jsonOrNull(c.interface) +
                           ", \"method\": " + jsonOrNull(c.method) +
                           ", \"code\": " + std::to_string(c.code) +
                           ", \"oneway\": " + (c.oneway ? "true" : "false") +
                           ", \"elapsed_ms\": " + std::to_string(c.elapsedMicros / 1000) +
                           ", \"inside\": " + jsonOrNull(c.inside);
        // An incoming call has no "note" key at all, while an outgoing one has it with null when
        // empty. The "inside" key is present for both, though the table shows it for outgoing
        // calls only.
        if (!c.incoming) item += ", \"note\": " + jsonOrNull(c.note);
        item += "}";
        std::string& list = c.incoming ? in : out;
        // The separator goes before each item, so the first one gets only the line break and no
        // comma is left after the last.
        list += (list.empty() ? "\n    " : ",\n    ") + item;
    }
    std::string lanes;
    for (const binder_host::LaneSummary& lane : d.lanes) {
        lanes += (lanes.empty() ? "" : ", ") + std::string("{\"interface\": ") +
                 jsonOrNull(lane.interface) + ", \"queued\": " + std::to_string(lane.queued) + "}";
    }
    std::string sessions;
    for (const binder_host::SessionSummary& s : d.sessions) {
        sessions += (sessions.empty() ? "\n    " : ",\n    ") +
                    std::string("{\"peer\": {\"pid\": ") + std::to_string(s.pid) +
                    ", \"uid\": " + std::to_string(s.uid) + "}, \"side\": \"" +
                    (s.accepted ? "client" : "service") + "\", \"peer_serves\": " +
                    (s.peerServes ? "true" : "false") +
                    ", \"call_sockets\": " + std::to_string(s.callSockets) +
                    ", \"served_sockets\": " + std::to_string(s.servedSockets) +
                    ", \"queued_oneway\": " + std::to_string(s.queuedOneway) + "}";
    }
    // Capped as in the table: 4 threads with 5 idle give 0 busy.
    const uint32_t busy = d.poolThreads - std::min(d.poolIdle, d.poolThreads);
    // An empty list closes at once as "[]"; a filled one puts its bracket on a new line under the
    // items. The lanes stay on one line and need no such choice.
    std::string text = "{\n  \"pid\": " + std::to_string(d.pid) + ",\n  \"incoming\": [" + in +
                       (in.empty() ? "]" : "\n  ]") + ",\n  \"outgoing\": [" + out +
                       (out.empty() ? "]" : "\n  ]") +
                       ",\n  \"pool\": {\"threads\": " + std::to_string(d.poolThreads) +
                       ", \"busy\": " + std::to_string(busy) +
                       ", \"limit\": " + std::to_string(d.poolLimit) +
                       ", \"started\": " + (d.poolStarted ? "true" : "false") +
                       "},\n  \"oneway_lanes\": [" + lanes + "],\n  \"sessions\": [" + sessions +
                       (sessions.empty() ? "]" : "\n  ]") + "\n}\n";
    std::fputs(text.c_str(), stdout);
}

}  // namespace tool
