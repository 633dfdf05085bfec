#pragma once
// What every fuzz target here shares: a broken invariant aborts with its reason, and the
// service's console lines go to /dev/null so they cannot drown libFuzzer's own output.
#include <cstdio>
#include <cstdlib>

namespace ns::fuzz {

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline void quiet_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

}  // namespace ns::fuzz
