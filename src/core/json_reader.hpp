#pragma once
// Reads one strict JSON text into a handler's events (null, boolean, number_integer,
// number_unsigned, number_float, string, start_object, key, end_object, start_array, end_array),
// each returning false to stop. Strings are scanned a run at a time, where a reader that takes a
// character at a time made parsing most of a small request's cost and held bulk text to tens of
// MB/s. What it accepts and the values it reports are the JSON library's own: whitespace is
// space, tab, CR and LF; a non-negative integer is unsigned and a negative one signed while it
// fits, a double otherwise; a double that overflows is refused; strings must be valid UTF-8
// without raw control characters, and \u escapes must pair their surrogates; a NUL byte after
// the value ends the text. Unlike the library's reader it refuses a leading byte order mark,
// which is not JSON.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"

namespace ns {

template <class Handler>
class JsonReader {
public:
    JsonReader(std::string_view text, Handler& handler)
        : p_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

    // True when the whole text is one value and the handler took every event.
    bool read() {
        // The arrays and objects open, innermost last: true for an object.
        std::vector<bool> open;
        skip_space();
        for (;;) {
            // A value.
            if (p_ == end_) return false;
            switch (*p_) {
                case '{':
                case '[': {
                    const bool object = *p_++ == '{';
                    if (!(object ? handler_.start_object(std::size_t(-1))
                                 : handler_.start_array(std::size_t(-1))))
                        return false;
                    skip_space();
                    if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                        ++p_;
                        if (!(object ? handler_.end_object() : handler_.end_array())) return false;
                        break;
                    }
                    open.push_back(object);
                    if (object && !member_name()) return false;
                    continue;
                }
                case '"':
                    ++p_;
                    if (!string(text_) || !handler_.string(text_)) return false;
                    break;
                case 't':
                    if (!word("true") || !handler_.boolean(true)) return false;
                    break;
                case 'f':
                    if (!word("false") || !handler_.boolean(false)) return false;
                    break;
                case 'n':
                    if (!word("null") || !handler_.null()) return false;
                    break;
                default:
                    if (!number()) return false;
            }
            // After a value: the next element or member, or the ends of what it closes.
            for (;;) {
                skip_space();
                // A NUL byte after the value ends the text, as it always has: a host written in C
                // may send its string's terminator.
                if (open.empty()) return p_ == end_ || *p_ == '\0';
                if (p_ == end_) return false;
                const bool object = open.back();
                if (*p_ == ',') {
                    ++p_;
                    skip_space();
                    if (object && !member_name()) return false;
                    break;
                }
                if (*p_ != (object ? '}' : ']')) return false;
                ++p_;
                open.pop_back();
                if (!(object ? handler_.end_object() : handler_.end_array())) return false;
            }
        }
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
            return false;
        p_ += w.size();
        return true;
    }

    // At a member's name (whitespace skipped): the name, its colon, and the space before its value.
    bool member_name() {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        if (!string(text_) || !handler_.key(text_)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 where they are not.
    int code_unit() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // After the opening quote: the string's text into `out`, and past the closing quote.
    bool string(std::string& out) {
        out.clear();
        for (;;) {
            // A run that stands as it is: plain ASCII, then valid UTF-8 sequences.
            const char* run = p_;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                    ++p_;
                } else if (c >= 0x80) {
                    const std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                               static_cast<std::size_t>(end_ - p_));
                    if (n == 0) return false;
                    p_ += n;
                } else {
                    break;
                }
            }
            out.append(run, p_);
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a raw control character
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    const int unit = code_unit();
                    if (unit < 0) return false;
                    std::uint32_t cp = static_cast<std::uint32_t>(unit);
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        const int low = code_unit();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // A number by the JSON grammar, reported as the library types it.
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (integer) {
            if (negative) {
                std::int64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) return handler_.number_integer(v);
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) return handler_.number_unsigned(v);
            }
            // Too large for either: a double, as below.
        }
        double v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow keeps the C library's nearest value (zero of the number's sign); overflow
            // is refused below. The C library reads the decimal point of the process's locale,
            // which a host may have set.
            std::string token(start, p_);
            if (const char point = *std::localeconv()->decimal_point; point != '.' && point != '\0')
                std::replace(token.begin(), token.end(), '.', point);
            v = std::strtod(token.c_str(), nullptr);
        } else if (r.ec != std::errc() || r.ptr != p_) {
            return false;
        }
        if (!std::isfinite(v)) return false;
        return handler_.number_float(v, empty_);
    }

    const char* p_;
    const char* const end_;
    Handler& handler_;
    std::string text_;  // the string being read, handed to the handler
    const std::string empty_;
};

}  // namespace ns
