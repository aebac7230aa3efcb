// A strict JSON syntax check (RFC 8259) for what the tools print: one value,
// strings of well-formed UTF-8 without raw control bytes and with valid
// escapes only. Test code for the fuzz targets that check the tools' output.
#pragma once

#include <cstddef>
#include <string>

#include "base/utf8.h"

namespace fuzz {

// Recursive descent over one string with a single cursor, `mAt`, that moves only forward. The
// static entry point builds a checker on the stack, skips white space, parses one value and then
// demands that the cursor stand at the end. Each parsing helper starts at the cursor and, on
// success, leaves it just past what it accepted; after a false result the cursor is meaningless,
// and the failure goes straight up to the caller. Nothing is decoded or stored, so the only result
// is yes or no.
class JsonCheck {
  public:
    // True when `text` is one JSON value, with white space around it only.
    static bool valid(const std::string& text) {
        JsonCheck check(text);
        check.space();
        if (!check.value(0)) return false;
        check.space();
        return check.mAt == text.size();
    }

  private:
    explicit JsonCheck(const std::string& text) : mText(text) {}

    // Bounds the recursion of value(), and so the stack. The outermost value has depth 0, so 65
    // nested arrays pass and the 66th, at depth 64 + 1, fails.
    static constexpr int kMaxDepth = 64;

    bool more() const { return mAt < mText.size(); }
    // The '\0' at the end matches no token, so callers can test the next character without a
    // bounds check of their own.
    char peek() const { return more() ? mText[mAt] : '\0'; }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++mAt;
        }
    }
    bool literal(const char* word) {
        const std::string w(word);
        // compare() clips to what is left, so a cut-off "tru" differs from "true" and fails.
        if (mText.compare(mAt, w.size(), w) != 0) return false;
        mAt += w.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool hex(char c) {
        return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    bool number() {
        if (peek() == '-') ++mAt;
        // A leading zero stands alone: for "01" the cursor stops at the 1, and the caller rejects
        // that leftover.
        if (peek() == '0') {
            ++mAt;
        } else if (digit(peek())) {
            while (digit(peek())) ++mAt;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++mAt;
            if (!digit(peek())) return false;
            while (digit(peek())) ++mAt;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++mAt;
            if (peek() == '+' || peek() == '-') ++mAt;
            if (!digit(peek())) return false;
            while (digit(peek())) ++mAt;
        }
        return true;
    }

    bool string() {
        if (peek() != '"') return false;
        ++mAt;
        while (more()) {
            // Unsigned, since bytes from 0x80 up could be negative as plain char and would fail
            // the control byte test below.
            const unsigned char c = static_cast<unsigned char>(mText[mAt]);
            if (c == '"') {
                ++mAt;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++mAt;
                const char e = peek();
                if (e == 'u') {
                    for (int i = 1; i <= 4; ++i) {
                        // The cursor is still on the 'u', so its digits are at offsets 1 to 4, and
                        // the step of 5 below passes all of them.
                        if (mAt + i >= mText.size() || !hex(mText[mAt + i])) return false;
                    }
                    mAt += 5;
                } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' ||
                           e == 'n' || e == 'r' || e == 't') {
                    ++mAt;
                } else {
                    return false;
                }
                continue;
            }
            const size_t length = binder_host::utf8SequenceLength(
                    reinterpret_cast<const unsigned char*>(mText.data()) + mAt, mText.size() - mAt);
            // Zero means no well-formed sequence starts here; going on would also leave the cursor
            // in place and loop forever.
            if (length == 0) return false;
            mAt += length;
        }
        // The text ended before the closing quote.
        return false;
    }

    bool value(int depth) {
        if (depth > kMaxDepth) return false;
        switch (peek()) {
            case '{': {
                ++mAt;
                space();
                if (peek() == '}') {
                    ++mAt;
                    return true;
                }
                // The empty object was handled above, so each round needs a member; after a comma,
                // `{"a":1,}` fails because string() finds '}'.
                for (;;) {
                    space();
                    if (!string()) return false;
                    space();
                    if (peek() != ':') return false;
                    ++mAt;
                    space();
                    if (!value(depth + 1)) return false;
                    space();
                    if (peek() == '}') {
                        ++mAt;
                        return true;
                    }
                    if (peek() != ',') return false;
                    ++mAt;
                }
            }
            case '[': {
                ++mAt;
                space();
                if (peek() == ']') {
                    ++mAt;
                    return true;
                }
                for (;;) {
                    space();
                    if (!value(depth + 1)) return false;
                    space();
                    if (peek() == ']') {
                        ++mAt;
                        return true;
                    }
                    if (peek() != ',') return false;
                    ++mAt;
                }
            }
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            // Also takes end of text and stray characters, which number() refuses for want of a
            // digit.
            default:
                return number();
        }
    }

    const std::string& mText;
    size_t mAt = 0;
};

}  // namespace fuzz
