#pragma once
// The named-pipe client's operations as tasks whose outcome is one line of text, shared by the
// fake-kernel32 tests and the Windows tests over real pipes:
//   read: the bytes (short ones as text, longer ones as "@N", N bytes of the pattern), "empty";
//   write: "wrote N"; connect: "true"; close: "ok"; any of them "cancelled" or "error: {text}".
#include <string>

#include "core/errors.hpp"
#include "link/name_pipe.hpp"

namespace ns::win::test {

// "@N" stands for N bytes "abc...zabc..."; anything else for its own bytes.
inline Bytes payload(const std::string& text) {
    if (text.empty() || text[0] != '@') return to_bytes(text);
    Bytes b(std::stoul(text.substr(1)));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
    return b;
}

// Short results as text; longer ones as "@N" when they are N bytes of the pattern (from any point
// in it, as a piece of a longer unit is), else "(N other bytes)".
inline std::string show(const Bytes& b) {
    if (b.empty()) return "empty";
    if (b.size() <= 32) return to_string(b);
    bool pattern = b[0] >= 'a' && b[0] <= 'z';
    for (std::size_t i = 0; pattern && i < b.size(); ++i) pattern = b[i] == 'a' + (b[0] - 'a' + i) % 26;
    return (pattern ? "@" : "(") + std::to_string(b.size()) + (pattern ? "" : " other bytes)");
}

inline std::string outcome_of(const std::exception_ptr& e) {
    if (is_cancellation(e)) return "cancelled";
    return "error: " + describe(e);
}

inline awaitable<std::string> do_read(NamedPipeClient* c, std::size_t n, bool into = false) {
    try {
        if (into) {
            Bytes dst(n);
            const std::size_t got = co_await c->read_into(dst.data(), n);
            dst.resize(got);
            co_return show(dst);
        }
        const Bytes b = co_await c->read(n);
        co_return show(b);
    } catch (...) {
        co_return outcome_of(std::current_exception());
    }
}

inline awaitable<std::string> do_write(NamedPipeClient* c, Bytes data) {
    try {
        const std::size_t n = co_await c->write(std::move(data));
        co_return "wrote " + std::to_string(n);
    } catch (...) {
        co_return outcome_of(std::current_exception());
    }
}

inline awaitable<std::string> do_connect(NamedPipeClient* c) {
    try {
        const bool ok = co_await c->connect();
        co_return ok ? "true" : "false";
    } catch (...) {
        co_return outcome_of(std::current_exception());
    }
}

// write_some() of `unit` (which must outlive it) from byte `from`.
inline awaitable<std::string> do_write_some(NamedPipeClient* c, const WriteUnit* unit, std::uint64_t from) {
    try {
        const std::uint64_t n = co_await c->write_some(*unit, from);
        co_return "took " + std::to_string(n);
    } catch (...) {
        co_return outcome_of(std::current_exception());
    }
}

inline awaitable<std::string> do_close(NamedPipeClient* c) {
    try {
        co_await c->close();
        co_return "ok";
    } catch (...) {
        co_return outcome_of(std::current_exception());
    }
}

}  // namespace ns::win::test
