// Text that came from another process, made fit for one line of a log.
//
//   quotedText("hi\n")                  "\"hi\\x0a\""
//   quotedText(a 1 MiB message)         "\"<its first 200 bytes>\"... (1048376 more bytes not shown)"
//
// Printable ASCII stays, quotes and backslashes are escaped, any other byte
// (line breaks, terminal control sequences, bytes beyond ASCII) becomes
// \xNN: a peer can neither forge a line of the log nor reach the terminal
// that shows it. At most `limit` bytes of the text are shown, so a peer that
// sends a megabyte costs the log one short line, which says how much it cut.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

// The bytes of a peer's text that one log line shows.
constexpr size_t kLoggedTextBytes = 200;

inline std::string quotedText(const std::string& text, size_t limit = kLoggedTextBytes) {
    static const char kHex[] = "0123456789abcdef";
    const size_t shown = text.size() < limit ? text.size() : limit;
    std::string out = "\"";
    for (size_t i = 0; i < shown; ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    out += '"';
    if (shown < text.size()) {
        out += "... (" + std::to_string(text.size() - shown) + " more bytes not shown)";
    }
    return out;
}

}  // namespace tool
