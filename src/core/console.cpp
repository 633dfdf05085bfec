#include "core/console.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include "core/encoding.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ns::console {

namespace {

std::atomic<Sink> sink{nullptr};

void write_line(std::FILE* f, std::string_view text) {
    // The console is UTF-8 text: a byte that is not part of well-formed UTF-8 (an odd PIPE_NAME
    // from the environment, say) is shown as '?'.
    std::string s;
    s.reserve(text.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(p + i, text.size() - i);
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
#if defined(_WIN32)
    // A real console shows our UTF-8 bytes as text (the Chinese lines included); pipes and files
    // get the bytes as they are.
    SetConsoleOutputCP(CP_UTF8);
#endif
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void line(std::string_view text) {
    if (const Sink s = sink.load()) return s(false, text);
    write_line(stdout, text);
}

void error_line(std::string_view text) {
    if (const Sink s = sink.load()) return s(true, text);
    write_line(stderr, text);
}

void set_sink(Sink s) { sink.store(s); }

}  // namespace ns::console
