// UTF-8 checks for parcel strings and status messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace binder_host {

// The length of the well-formed UTF-8 sequence at `p`, of which `left` bytes
// (at least one) remain, or 0 when none starts there: a stray continuation
// byte, a truncated sequence, an overlong form, a surrogate or a code point
// above U+10FFFF.
inline size_t utf8SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80;   // the allowed range of the second byte
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;   // no overlong forms
        if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;   // no overlong forms
        if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if ((p[k] & 0xc0) != 0x80) return 0;
    }
    return length;
}

// True when `n` bytes at `s` are well-formed UTF-8. U+0000 is allowed.
inline bool isValidUtf8(const char* s, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    for (size_t i = 0; i < n;) {
        // ASCII, the common case, eight bytes at a time.
        uint64_t word;
        if (n - i >= sizeof word) {
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace binder_host
