/*
 * Checks and converts encoded text: UTF-8 is measured one sequence at a time, Base64 becomes
 * bytes, and UUIDs pass between 16 raw bytes and text, beside a comparison of secrets. The
 * whole-string UTF-8 check steps by the single-sequence one, so both accept the same forms. The
 * checks and the UUID parser answer bad input with 0 or false, while the Base64 decoder throws
 * Error. Between calls only the decoder's constant table and one UUID generator per thread remain.
 */
#include "core/encoding.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "core/errors.hpp"

namespace ns {

#if defined(_WIN32)
std::wstring utf8_to_wide(std::string_view s) {
    // The Windows call fails on a zero length, so empty text returns early; the first call below
    // only counts the units to allocate.
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}
#endif

// Reads p[0] before looking at `left`, so at least one byte must remain.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range excludes overlongs, surrogates, > U+10FFFF
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 80 80 would spell U+0000 in three bytes; ED A0 80 would be the surrogate U+D800.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // n is at least 2 here, so testing `left` first keeps p[1] and the loop within the text.
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return n;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        // Plain ASCII, the usual text, eight bytes at a time.
        if (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order;
            // then one sequence is measured and the fast path is tried again.
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t n = utf8_sequence_length(p + i, s.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Bytes base64_decode(std::string_view text) {
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(0xFF);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
        return t;
    }();
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0, pads = 0;
    std::uint32_t left = 0;
    std::size_t data_chars = 0;
    for (unsigned char ch : text) {
        if (ch == '=') {
            // "QQ==" has two characters in its group, so the second '=' reaches 4 and returns the
            // single byte 0x41. An '=' earlier in a group is skipped.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;  // complete padding ends the data
            continue;
        }
        std::uint8_t v = table[ch];
        if (v == 0xFF) continue;
        ++data_chars;
        // Data after incomplete padding resumes the same group, and the padding count starts over.
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = v;
                quad_pos = 1;
                break;
            case 1:
                out.push_back(static_cast<std::uint8_t>((left << 2) | (v >> 4)));
                left = v & 0x0F;
                quad_pos = 2;
                break;
            case 2:
                out.push_back(static_cast<std::uint8_t>((left << 4) | (v >> 2)));
                left = v & 0x03;
                quad_pos = 3;
                break;
            default:
                out.push_back(static_cast<std::uint8_t>((left << 6) | v));
                quad_pos = 0;
        }
    }
    // One leftover character carries only 6 bits, less than a byte.
    if (quad_pos == 1)
        throw Error("Invalid base64-encoded string: number of data characters (" +
                    std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
    if (quad_pos != 0) throw Error("Incorrect padding");
    return out;
}

UuidBytes uuid4() {
    thread_local boost::uuids::random_generator gen;
    auto u = gen();
    UuidBytes b;
    std::memcpy(b.data(), u.data, 16);
    return b;
}

std::string uuid_text(const UuidBytes& id) {
    boost::uuids::uuid u;
    std::memcpy(u.data, id.data(), 16);
    return boost::uuids::to_string(u);
}

// Takes either letter case. `out` is filled as digits are read, so a false return may leave it
// partly overwritten.
bool parse_uuid(std::string_view text, UuidBytes& out) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0, j = 0; i < 36; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) return false;
        // j counts hex digits without the dashes; the high digit assigns the byte, clearing old
        // contents before the low one is OR-ed in.
        if (j % 2 == 0)
            out[j / 2] = static_cast<std::uint8_t>(v << 4);
        else
            out[j / 2] |= static_cast<std::uint8_t>(v);
        ++j;
    }
    return true;
}

bool same_secret(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    // Differences gather in `diff` instead of ending the loop, since an early exit would let the
    // time show the first mismatch.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return diff == 0;
}

}  // namespace ns
