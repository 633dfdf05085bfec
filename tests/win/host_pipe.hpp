/*
 * Plays the host against a real service process. A HostPipe is created under a name first, a
 * Service is started with that name in its environment, and accept() then waits for the
 * connection. read_unit() draws bytes through read_exact() and tells frames from protocol messages
 * by their first four bytes. The operations of a HostPipe share one event, so only one may run at
 * a time. A Service reads its child's two output streams on two threads, which share a mutex and a
 * condition variable with the callers that wait for lines.
 */
#pragma once
// The host's side for the Windows test programs and benchmark: a named-pipe server with time
// limits, reading the service's frames and protocol messages, and the service as a child process
// with its console lines collected.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "link/crc32.hpp"
#include "link/message_stream.hpp"
#include "link/name_pipe.hpp"

namespace ns::wintest {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Copies unit by unit, which works because wchar_t has 16 bits on Windows.
inline std::wstring wide(const std::string& s) {
    const std::u16string u = ns::win::utf16(s);
    return std::wstring(u.begin(), u.end());
}

// Console lines as one, for failure messages.
inline std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += (s.empty() ? "" : " | ") + l;
    return s;
}

// Only paths that start with a slash change: /tmp/a.exe becomes Z:\tmp\a.exe. The result starts
// with Z, so a second pass, as in Service's constructor, leaves it alone.
inline std::string windows_path(std::string p) {
    if (p.empty() || p[0] != '/') return p;
    for (auto& c : p)
        if (c == '/') c = '\\';
    return "Z:" + p;
}

inline std::uint32_t u32(const std::uint8_t* p) {
    // Little-endian: 01 02 00 00 gives 513. The top byte is made unsigned before the shift, as
    // 0x80 and above would otherwise reach the sign bit of an int.
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// The host's end of the link: one instance, overlapped, every operation with a time limit.
class HostPipe {
public:
    // A failed creation, for instance when the name is already served, is not thrown but shows in
    // ok().
    explicit HostPipe(const std::string& name) {
        h_ = CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
        // Manual reset: the event stays signalled after an operation, so each new one resets it
        // first.
        ev_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~HostPipe() {
        close();
        CloseHandle(ev_);
    }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

    bool accept(ms limit) {
        OVERLAPPED ov{};
        ov.hEvent = ev_;
        ResetEvent(ev_);
        if (ConnectNamedPipe(h_, &ov)) return true;
        const DWORD e = GetLastError();
        // The client may connect between the pipe's creation and this call; that counts as
        // success.
        if (e == ERROR_PIPE_CONNECTED) return true;
        if (e != ERROR_IO_PENDING) return false;
        DWORD n = 0;
        return finish(ov, n, limit);
    }

    // The limit holds for each transfer, not for the whole: 3 MiB go out in at least three
    // transfers, each with its own 30 s. Empty data succeeds without touching the pipe.
    bool write_all(const Bytes& data, ms limit = 30s) {
        for (std::size_t off = 0; off < data.size();) {
            DWORD n = 0;
            if (!transfer(true, const_cast<std::uint8_t*>(data.data() + off), data.size() - off, n, limit))
                return false;
            off += n;
        }
        return true;
    }

    // All or nothing: when the link ends or a transfer times out, the bytes read so far are
    // dropped.
    std::optional<Bytes> read_exact(std::size_t size, ms limit = 30s) {
        Bytes out(size);
        for (std::size_t off = 0; off < size;) {
            DWORD n = 0;
            if (!transfer(false, out.data() + off, size - off, n, limit) || n == 0) return std::nullopt;
            off += n;
        }
        return out;
    }

    void close() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    // Moves at most 1 MiB and reports the amount in `n`; the callers loop for the rest. `ov` lives
    // on this stack frame, so the function must not return while the operation is still pending.
    bool transfer(bool write, std::uint8_t* p, std::size_t size, DWORD& n, ms limit) {
        OVERLAPPED ov{};
        ov.hEvent = ev_;
        ResetEvent(ev_);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
        const BOOL done = write ? WriteFile(h_, p, chunk, &n, &ov) : ReadFile(h_, p, chunk, &n, &ov);
        if (done) return true;
        if (GetLastError() != ERROR_IO_PENDING) return false;
        return finish(ov, n, limit);
    }
    bool finish(OVERLAPPED& ov, DWORD& n, ms limit) {
        if (WaitForSingleObject(ev_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
            CancelIoEx(h_, &ov);
            // Waits for the cancelled operation to end, because until then the kernel may still
            // write to `ov` and the buffer. The result is false even if the operation completed in
            // the meantime.
            GetOverlappedResult(h_, &ov, &n, TRUE);
            return false;
        }
        return GetOverlappedResult(h_, &ov, &n, FALSE) != 0;
    }

    HANDLE h_ = INVALID_HANDLE_VALUE;
    HANDLE ev_ = nullptr;
};

// What the service sent: a frame (payload, CRCs checked) or an unframed protocol message.
struct Unit {
    bool protocol = false;
    // Stays true for protocol messages, which are not checked.
    bool crc_ok = true;
    Bytes payload;
};

// Both kinds start with eight bytes. A frame has its payload length and the CRC of those four
// length bytes; a protocol message has 0xFFFFFFFF and its length. A length of 5 means nine more
// bytes: the payload, then its CRC. A frame with a wrong CRC is still returned, with crc_ok false.
// Each read has the full limit to itself.
inline std::optional<Unit> read_unit(HostPipe& p, ms limit = 30s) {
    auto head = p.read_exact(8, limit);
    if (!head) return std::nullopt;
    Unit u;
    const std::uint32_t first = u32(head->data()), second = u32(head->data() + 4);
    if (first == 0xFFFFFFFFu) {
        u.protocol = true;
        auto text = p.read_exact(second, limit);
        if (!text) return std::nullopt;
        u.payload = std::move(*text);
        return u;
    }
    auto rest = p.read_exact(std::size_t(first) + 4, limit);
    if (!rest) return std::nullopt;
    u.crc_ok = crc32(head->data(), 4) == second && crc32(rest->data(), first) == u32(rest->data() + first);
    u.payload.assign(rest->begin(), rest->begin() + first);
    return u;
}

// The service as a child process, its console lines collected.
class Service {
public:
    // flags: extra CreateProcess flags (CREATE_NEW_PROCESS_GROUP to send it console control events).
    Service(const std::string& exe, std::optional<std::string> pipe_name, DWORD flags = 0) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE out_r, out_w, err_r, err_w;
        CreatePipe(&out_r, &out_w, &sa, 0);
        CreatePipe(&err_r, &err_w, &sa, 0);
        // Only the write ends are left for the child to inherit.
        SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = INVALID_HANDLE_VALUE;
        si.hStdOutput = out_w;
        si.hStdError = err_w;

        // The inherited environment without PIPE_NAME, then PIPE_NAME as given.
        std::wstring env;
        wchar_t* block = GetEnvironmentStringsW();
        // The block is a run of NUL-terminated strings closed by an empty one. append() stops at
        // the NUL, so it is added again by hand.
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            if (_wcsnicmp(p, L"PIPE_NAME=", 10) != 0) env.append(p).push_back(L'\0');
        }
        FreeEnvironmentStringsW(block);
        if (pipe_name) env.append(L"PIPE_NAME=" + wide(*pipe_name)).push_back(L'\0');
        env.push_back(L'\0');

        // CreateProcessW may write to its command line, hence a buffer of our own; the quotes keep
        // a path with spaces in one piece.
        std::wstring cmd = L"\"" + wide(windows_path(exe)) + L"\"";
        started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | flags, env.data(), nullptr, &si, &pi_) != 0;
        // As long as this process held the write ends, the readers would never see the end of the
        // output. With them closed, the readers also finish when the process did not start.
        CloseHandle(out_w);
        CloseHandle(err_w);
        readers_.emplace_back([this, out_r] { collect(out_r, out_); });
        readers_.emplace_back([this, err_r] { collect(err_r, err_); });
    }
    ~Service() {
        // Has to come before the joins: the readers run until the child's ends of the pipes are
        // closed.
        if (started_ && !wait_exit(0ms)) TerminateProcess(pi_.hProcess, 99);
        for (auto& t : readers_) t.join();
        if (started_) {
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    bool started() const { return started_; }
    DWORD pid() const { return pi_.dwProcessId; }

    // Nothing means either not started or still running; a limit of 0 ms just asks.
    std::optional<DWORD> wait_exit(ms limit) {
        if (!started_ ||
            WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }
    // Waits until standard output has shown `text` as a line.
    bool wait_out_line(const std::string& text, ms limit) {
        std::unique_lock lock(m_);
        // The end of the output also ends the wait, so a service that died early does not use up
        // the limit. The second search tells which of the two happened.
        return changed_.wait_for(lock, limit, [&] {
            return std::find(out_.lines.begin(), out_.lines.end(), text) != out_.lines.end() || out_.ended;
        }) && std::find(out_.lines.begin(), out_.lines.end(), text) != out_.lines.end();
    }
    // Every line, once the process has ended and its output is drained.
    std::vector<std::string> out() { return lines(out_); }
    std::vector<std::string> err() { return lines(err_); }

private:
    struct Lines {
        std::vector<std::string> lines;
        bool ended = false;
    };
    // Reads split lines anywhere, so the remainder is carried over: "ab\r\ncd" yields "ab" and
    // keeps "cd" for the next read. A last line without a newline is added at the end.
    void collect(HANDLE h, Lines& into) {
        std::string partial;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
            partial.append(buf, n);
            for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
                std::string line = partial.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                partial.erase(0, nl + 1);
                std::lock_guard lock(m_);
                into.lines.push_back(std::move(line));
                changed_.notify_all();
            }
        }
        CloseHandle(h);
        // One lock covers the last line and `ended`, so whoever sees `ended` sees every line.
        std::lock_guard lock(m_);
        if (!partial.empty()) into.lines.push_back(partial);
        into.ended = true;
        changed_.notify_all();
    }
    // Gives up waiting after 10 s and then returns a copy of what has come so far.
    std::vector<std::string> lines(Lines& l) {
        std::unique_lock lock(m_);
        changed_.wait_for(lock, 10s, [&] { return l.ended; });
        return l.lines;
    }

    bool started_ = false;
    PROCESS_INFORMATION pi_{};
    std::mutex m_;
    std::condition_variable changed_;
    Lines out_, err_;
    std::vector<std::thread> readers_;
};

}  // namespace ns::wintest
