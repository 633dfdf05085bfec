/*
 * Passes the interface's pipe, event and I/O calls straight to Windows, and answers which user a
 * process runs as. That answer comes from a chain: process handle, access token, the token's user
 * SID, then its text. The first step that fails ends the chain with its name and error code, and
 * handles opened on the way are closed on both outcomes.
 */
#include "link/kernel32.hpp"

#include <sddl.h>

namespace ns::win {

namespace {

// Must run right after the failed call: it reads the thread's last error, which a later call such
// as CloseHandle could replace.
ProcessUser failure(const char* call) { return ProcessUser{{}, call, ::GetLastError()}; }

// The token's user as SID text. The token's user is the person the process runs as, elevated or
// not (an elevated process's objects are owned by the Administrators group instead).
ProcessUser token_user(HANDLE token) {
    // TOKEN_USER only points to its SID, which Windows stores in the same buffer behind the
    // struct. Room for the largest SID lets one call do, with no first call to ask for the size.
    alignas(TOKEN_USER) unsigned char info[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!::GetTokenInformation(token, ::TokenUser, info, sizeof info, &size))
        return failure("GetTokenInformation");
    // The conversion allocates this string, and it has to be released with LocalFree once copied.
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &text))
        return failure("ConvertSidToStringSidW");
    ProcessUser user;
    for (const wchar_t* c = text; *c; ++c) user.sid.push_back(static_cast<char>(*c));  // "S-", digits, '-'
    ::LocalFree(text);
    return user;
}

// Closes only the token it opens; the process handle stays the caller's.
ProcessUser user_of(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return failure("OpenProcessToken");
    ProcessUser user = token_user(token);
    ::CloseHandle(token);
    return user;
}

// Holds no state, so threads can share one object. The leading :: in each body picks the Windows
// function; without it the method would call itself.
class SystemKernel32 final : public Kernel32 {
public:
    HANDLE CreateFileW(const char16_t* name, DWORD desired_access, DWORD share_mode, void* security,
                       DWORD creation_disposition, DWORD flags, HANDLE template_file) override {
        // wchar_t is 16 bits on Windows, so the UTF-16 name is passed on without conversion.
        return ::CreateFileW(reinterpret_cast<const wchar_t*>(name), desired_access, share_mode,
                             static_cast<SECURITY_ATTRIBUTES*>(security), creation_disposition, flags,
                             template_file);
    }
    HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state,
                        const char16_t* name) override {
        return ::CreateEventW(static_cast<SECURITY_ATTRIBUTES*>(security), manual_reset, initial_state,
                              reinterpret_cast<const wchar_t*>(name));
    }
    BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) override {
        return ::ReadFile(file, buffer, to_read, read, overlapped);
    }
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written,
                   OVERLAPPED* overlapped) override {
        return ::WriteFile(file, buffer, to_write, written, overlapped);
    }
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
        return ::GetOverlappedResult(file, overlapped, transferred, wait);
    }
    DWORD GetLastError() override { return ::GetLastError(); }
    BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) override { return ::CancelIoEx(file, overlapped); }
    BOOL CloseHandle(HANDLE object) override { return ::CloseHandle(object); }
    BOOL GetNamedPipeServerProcessId(HANDLE pipe, DWORD* process_id) override {
        // Starts at 0, so the caller's variable gets a defined value even when the call fails.
        ULONG id = 0;
        const BOOL ok = ::GetNamedPipeServerProcessId(pipe, &id);
        *process_id = id;
        return ok;
    }
    ProcessUser UserOfProcess(DWORD process_id) override {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
        // OpenProcess reports failure with a null handle, not with INVALID_HANDLE_VALUE as
        // CreateFileW does.
        if (process == nullptr) return failure("OpenProcess");
        ProcessUser user = user_of(process);
        ::CloseHandle(process);
        return user;
    }
    // GetCurrentProcess returns a pseudo handle, which needs no closing.
    ProcessUser UserOfCurrentProcess() override { return user_of(::GetCurrentProcess()); }
};

}  // namespace

Kernel32& system_kernel32() {
    // Built on the first call, which C++ makes thread-safe, and shared by every caller afterwards.
    static SystemKernel32 k;
    return k;
}

}  // namespace ns::win
