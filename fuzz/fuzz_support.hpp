#pragma once
// What every fuzz target here shares: a broken invariant aborts with its reason, and the
// service's console lines go to /dev/null so they cannot drown libFuzzer's own output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ns::fuzz {

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The white space the text splitters cut and trim at, and a text without it: what a split must
// give back when its pieces are joined again.
inline bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string without_spaces(std::string_view s) {
    std::string out;
    for (char c : s)
        if (!space(c)) out += c;
    return out;
}

inline void quiet_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

}  // namespace ns::fuzz
