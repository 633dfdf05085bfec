// The Windows child: CreateProcessW with its output on two pipes, the environment block built from
// ours with the changes applied (names compare without case, as Windows does).
#include <windows.h>

#include <cwctype>
#include <thread>

#include "child_process.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"

namespace ns::host {

namespace {

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// One argument as the C runtime splits a command line back: quoted, backslashes before a quote
// doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line.push_back(L' ');
    line.push_back(L'"');
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        line.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        line.push_back(c);
    }
    line.append(2 * slashes, L'\\');
    line.push_back(L'"');
}

std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::wstring, std::pair<std::wstring, std::optional<std::wstring>>> named;  // by upper-case name
    for (const auto& [name, value] : changes) {
        const std::wstring w = ns::utf8_to_wide(name);
        named[upper(w)] = {w, value ? std::optional(ns::utf8_to_wide(*value)) : std::nullopt};
    }
    std::wstring block;
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* p = inherited; *p; p += wcslen(p) + 1) {
        const std::wstring entry(p);
        const auto eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (named.contains(upper(entry.substr(0, eq)))) continue;
        block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(inherited);
    for (const auto& [key, entry] : named)
        if (entry.second) block.append(entry.first + L"=" + *entry.second).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

ChildProcess::ChildProcess(ProcessOptions options) : options_(std::move(options)) {
    if (options_.argv.empty()) throw Error("no program given");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w, in_r = nullptr, in_w = nullptr;
    if (!CreatePipe(&out_r, &out_w, &inherit, 0)) throw Error("CreatePipe failed");
    if (!CreatePipe(&err_r, &err_w, &inherit, 0)) {
        CloseHandle(out_r);
        CloseHandle(out_w);
        throw Error("CreatePipe failed");
    }
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    if (options_.stdin_data && CreatePipe(&in_r, &in_w, &inherit, 0))
        SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r ? in_r : INVALID_HANDLE_VALUE;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    std::wstring command;
    for (const auto& a : options_.argv) append_argument(command, ns::utf8_to_wide(a));
    std::wstring env = environment_block(options_.env);
    const std::wstring cwd = ns::utf8_to_wide(options_.cwd);
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    const DWORD code = GetLastError();
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (in_r) CloseHandle(in_r);
    if (!started) {
        CloseHandle(out_r);
        CloseHandle(err_r);
        if (in_w) CloseHandle(in_w);
        throw Error("cannot start " + options_.argv[0] + ": Windows error " + std::to_string(code));
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = static_cast<pid_t>(pi.dwProcessId);

    open_streams_ = 2;
    threads_.emplace_back([this, out_r] { read_lines(out_r, Stream::out); });
    threads_.emplace_back([this, err_r] { read_lines(err_r, Stream::err); });
    if (in_w) {
        threads_.emplace_back([in_w, data = *options_.stdin_data] {
            DWORD put = 0;
            for (std::size_t done = 0; done < data.size(); done += put)
                if (!WriteFile(in_w, data.data() + done, static_cast<DWORD>(data.size() - done), &put,
                               nullptr) ||
                    put == 0)
                    break;
            CloseHandle(in_w);
        });
    }
}

ChildProcess::~ChildProcess() {
    if (process_ && !reap(false)) {
        TerminateProcess(process_, 137);
        reap(true);
    }
    for (auto& t : threads_) t.join();
    if (process_) CloseHandle(process_);
}

void ChildProcess::read_lines(Handle h, Stream s) {
    std::string pending;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) take_output(s, pending, buf, n);
    CloseHandle(h);
    end_output(s, pending);
}

std::optional<int> ChildProcess::reap(bool block) {
    std::lock_guard lock(reap_mutex_);
    if (status_) return status_;
    if (!process_ || WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    return status_;
}

// Windows has no signals to send: any ends the process, with the status a death by it shows on Unix.
void ChildProcess::signal(int sig) {
    if (process_ && !reap(false)) TerminateProcess(process_, static_cast<UINT>(128 + sig));
}

void ChildProcess::kill() { signal(9); }

bool ChildProcess::running() { return process_ && !reap(false); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (!process_) return std::nullopt;
    WaitForSingleObject(process_, static_cast<DWORD>(limit.count()));
    const auto st = reap(false);
    if (!st) return std::nullopt;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return open_streams_ == 0; });
    return st;
}

}  // namespace ns::host
