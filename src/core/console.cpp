#include "core/console.hpp"

#include <cstdio>
#include <string>

namespace ns::console {

namespace {

// Length of the well-formed UTF-8 sequence at p (no overlongs, surrogates or code points above
// U+10FFFF), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return n;
}

void write_line(std::FILE* f, std::string_view text) {
    // The console is UTF-8 text: a byte that is not part of well-formed UTF-8 (an odd PIPE_NAME
    // from the environment, say) is shown as '?'.
    std::string s;
    s.reserve(text.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(p + i, text.size() - i);
        if (n == 0) {
            s.push_back('?');
            ++i;
        } else {
            s.append(text.substr(i, n));
            i += n;
        }
    }
    s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}
}  // namespace

void setup() {
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void line(std::string_view text) { write_line(stdout, text); }
void error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace ns::console
