#pragma once
// The kernel32 calls of the Windows named-pipe client, and the advapi32 ones that tell who serves
// the pipe, behind an interface: the system's own on Windows (system_kernel32), a fake in the unit
// tests elsewhere. Types and values follow the Windows ABI. Calls may come from several threads;
// GetLastError is per thread, as on Windows.
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ns::win {

#if defined(_WIN32)
using ::BOOL;
using ::DWORD;
using ::HANDLE;
using ::OVERLAPPED;
#else
using BOOL = int;
using DWORD = std::uint32_t;
using HANDLE = void*;
struct OVERLAPPED {
    std::uint64_t Internal;
    std::uint64_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
#endif

inline constexpr DWORD kGenericRead = 0x80000000u;
inline constexpr DWORD kGenericWrite = 0x40000000u;
inline constexpr DWORD kOpenExisting = 3;
inline constexpr DWORD kFileFlagOverlapped = 0x40000000u;
// With CreateFileW's flags: the server may learn who we are, never act as us.
inline constexpr DWORD kSecuritySqosPresent = 0x00100000u;
inline constexpr DWORD kSecurityIdentification = 0x00010000u;  // SecurityIdentification << 16
inline constexpr DWORD kErrorFileNotFound = 2;
inline constexpr DWORD kErrorBrokenPipe = 109;
inline constexpr DWORD kErrorPipeBusy = 231;
inline constexpr DWORD kErrorNoData = 232;
inline constexpr DWORD kErrorOperationAborted = 995;
inline constexpr DWORD kErrorIoIncomplete = 996;
inline constexpr DWORD kErrorIoPending = 997;
inline constexpr DWORD kErrorNotFound = 1168;

// The user a process runs as, from its token: the SID as text ("S-1-5-21-..."; the text form is
// canonical, so equal texts are equal SIDs). When it cannot be told, sid is empty and `failed` names
// the call that failed, with its GetLastError code.
struct ProcessUser {
    std::string sid;
    std::string failed;
    DWORD code = 0;
};

inline HANDLE invalid_handle_value() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

class Kernel32 {
public:
    virtual ~Kernel32() = default;

    // name: NUL-terminated UTF-16.
    virtual HANDLE CreateFileW(const char16_t* name, DWORD desired_access, DWORD share_mode, void* security,
                               DWORD creation_disposition, DWORD flags, HANDLE template_file) = 0;
    virtual HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state,
                                const char16_t* name) = 0;
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) = 0;
    virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written,
                           OVERLAPPED* overlapped) = 0;
    virtual BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) = 0;
    virtual DWORD GetLastError() = 0;
    virtual BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) = 0;
    virtual BOOL CloseHandle(HANDLE object) = 0;
    virtual BOOL GetNamedPipeServerProcessId(HANDLE pipe, DWORD* process_id) = 0;

    // Not single calls: OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION), OpenProcessToken
    // (TOKEN_QUERY), GetTokenInformation (TokenUser) and ConvertSidToStringSidW, with every handle
    // they open closed again; the second for our own process.
    virtual ProcessUser UserOfProcess(DWORD process_id) = 0;
    virtual ProcessUser UserOfCurrentProcess() = 0;
};

#if defined(_WIN32)
// The process's own kernel32.
Kernel32& system_kernel32();
#endif

}  // namespace ns::win
