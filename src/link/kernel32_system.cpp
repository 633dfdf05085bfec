/*
 * Passes each Kernel32 call straight to the Windows function of the same name, so that the system
 * sits behind the same interface a fake can implement. The class keeps no state, and its
 * forwarders do nothing after the system call, so GetLastError() on the same thread still yields
 * that call's error.
 */
#include "link/kernel32.hpp"

namespace ns::win {

namespace {

class SystemKernel32 final : public Kernel32 {
public:
    HANDLE CreateFileW(const char16_t* name, DWORD desired_access, DWORD share_mode, void* security,
                       DWORD creation_disposition, DWORD flags, HANDLE template_file) override {
        // wchar_t is 16 bits wide on Windows, so the cast keeps the UTF-16 code units as they are.
        return ::CreateFileW(reinterpret_cast<const wchar_t*>(name), desired_access, share_mode,
                             static_cast<SECURITY_ATTRIBUTES*>(security), creation_disposition, flags, template_file);
    }
    HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, const char16_t* name) override {
        return ::CreateEventW(static_cast<SECURITY_ATTRIBUTES*>(security), manual_reset, initial_state,
                              reinterpret_cast<const wchar_t*>(name));
    }
    BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) override {
        return ::ReadFile(file, buffer, to_read, read, overlapped);
    }
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped) override {
        return ::WriteFile(file, buffer, to_write, written, overlapped);
    }
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
        return ::GetOverlappedResult(file, overlapped, transferred, wait);
    }
    DWORD GetLastError() override { return ::GetLastError(); }
    BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) override { return ::CancelIoEx(file, overlapped); }
    BOOL CloseHandle(HANDLE object) override { return ::CloseHandle(object); }
};

}  // namespace

Kernel32& system_kernel32() {
    // Built on first use, and only once even when several threads call at the same time.
    static SystemKernel32 k;
    return k;
}

}  // namespace ns::win
