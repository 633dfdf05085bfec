#include "core/console.hpp"

#include <cstdio>
#include <string>

namespace ns::console {

namespace {
void write_line(std::FILE* f, std::string_view text) {
    std::string s;
    s.reserve(text.size() + 1);
    s.append(text);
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
