#pragma once
// A fake kernel32 for the named-pipe client's unit tests: one byte-mode pipe whose server end the
// test plays. Behaves as the overlapped pipe calls do on Windows: a read with data waiting
// completes at once (partially, with what is there), otherwise it stays pending until the server
// writes; a write completes at once while the pipe has room, otherwise it stays pending until the
// server drains it; CancelIoEx ends a pending operation with 995; the server closing ends a pending
// read with 109 and a pending write with 232. Pending operations use the client's buffers until
// they complete, so a buffer released too early shows up under AddressSanitizer.
//
// The pipe is served by process kServerProcess, of our own user (kOwnSid) unless told otherwise;
// closing the client's handle frees the instance for the next open.
//
// Thread-safe: the client's worker threads block in GetOverlappedResult(bWait TRUE).
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "link/kernel32.hpp"

namespace ns::win::test {

class FakeKernel32 final : public Kernel32 {
public:
    struct Call {
        std::string name;     // the kernel32 function
        std::string target;   // "read" / "write" (by the record's event), "pipe", or ""
        bool wait = false;    // GetOverlappedResult's bWait
        bool worker = false;  // made off the thread that created the fake
    };

    static constexpr const char* kOwnSid = "S-1-5-21-3623811015-3361044348-30300820-1013";
    static constexpr DWORD kServerProcess = 4242;

    FakeKernel32();

    // ---- the server end ----
    void serve(std::u16string name);  // the pipe exists, with a free instance
    void set_busy();                  // its only instance is taken
    void serve_as(std::string sid);   // the user of the serving process
    void set_capacity(std::size_t bytes);
    void server_write(const Bytes& data);
    Bytes server_read(std::size_t max);  // what the client wrote, up to max bytes
    void server_close();
    // The next call of `name` after `skip` others fails with `code` ("ReadFile", "WriteFile",
    // "GetOverlappedResult@worker", "GetOverlappedResult@loop", "CreateEventW",
    // "GetNamedPipeServerProcessId"; the steps of telling a process's user "OpenProcess",
    // "OpenProcessToken", "GetTokenInformation", and for our own process "OpenProcessToken@self").
    void fail_next(const std::string& name, DWORD code, int skip = 0);

    // ---- inspection ----
    std::vector<Call> calls() const;
    std::size_t count(const std::string& name, const std::string& target = "",
                      std::optional<bool> worker = {}) const;
    std::size_t open_handles() const;
    bool read_pending() const;
    bool write_pending() const;
    std::size_t faults() const;  // misuse seen: overlapping operations, unknown handles, closing busy records
    std::u16string last_name() const;
    std::vector<DWORD> last_create_args() const;  // access, share, creation, flags
    std::vector<DWORD> asked_users() const;       // the processes UserOfProcess was asked about

    // ---- kernel32 ----
    HANDLE CreateFileW(const char16_t* name, DWORD desired_access, DWORD share_mode, void* security,
                       DWORD creation_disposition, DWORD flags, HANDLE template_file) override;
    HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, const char16_t* name) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) override;
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written,
                   OVERLAPPED* overlapped) override;
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override;
    DWORD GetLastError() override;
    BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) override;
    BOOL CloseHandle(HANDLE object) override;
    BOOL GetNamedPipeServerProcessId(HANDLE pipe, DWORD* process_id) override;
    ProcessUser UserOfProcess(DWORD process_id) override;
    ProcessUser UserOfCurrentProcess() override;

private:
    static constexpr std::uint64_t kPending = 0x103;

    struct Op {
        OVERLAPPED* ov = nullptr;
        std::uint8_t* into = nullptr;        // read
        const std::uint8_t* from = nullptr;  // write
        DWORD size = 0;
        DWORD done = 0;
    };

    void log(std::string name, const OVERLAPPED* ov, bool wait = false);
    std::string label(HANDLE h) const;
    bool take_failure(const std::string& name);
    void complete(std::optional<Op>& op, DWORD status);
    void move_pending_write();
    BOOL fail(DWORD code);

    mutable std::mutex m_;
    std::condition_variable changed_;
    std::thread::id creator_ = std::this_thread::get_id();
    std::vector<Call> calls_;
    std::map<std::string, std::pair<DWORD, int>> failures_;  // code, calls to let through first
    std::map<HANDLE, std::string> events_;
    std::set<HANDLE> open_;
    std::size_t next_handle_ = 0x100;
    std::size_t faults_ = 0;

    std::optional<std::u16string> served_;
    bool busy_ = false;
    HANDLE pipe_ = nullptr;
    bool server_closed_ = false;
    std::size_t capacity_ = 4096;
    Bytes to_client_;
    Bytes to_server_;
    std::optional<Op> read_;
    std::optional<Op> write_;
    std::u16string last_name_;
    std::vector<DWORD> last_args_;
    std::string server_sid_ = kOwnSid;
    std::vector<DWORD> asked_users_;
};

}  // namespace ns::win::test
