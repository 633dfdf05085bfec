#pragma once
// The Windows named-pipe transport client: overlapped I/O through kernel32, each pending operation
// waited for on a worker thread so that the event loop never blocks. Event-loop thread, apart from
// those waits. Each record has a waiting thread of its own, started with its first pending
// operation: handing it an operation is an atomic store and a wake by address (no kernel object, no
// queue), which matters where every wait on a kernel object is dear (Wine).
//
// Cancellation: a cancelled read cancels its own operation (CancelIoEx on the read record alone)
// and returns empty; a cancelled write_some cancels its operation and passes the cancellation on.
// Either way the operation has ended, and its buffer is free, before the call returns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/wait_queue.hpp"
#include "link/base_named_pipe_client.hpp"
#include "link/kernel32.hpp"

namespace ns::win {

// A thread that waits for one record's pending operations, one at a time, and reports the end of
// each. The caller starts an operation only after the previous one has been reported.
class RecordWaiter {
public:
    // `done(error)`: on the waiting thread, once GetOverlappedResult has returned; error is 0 or
    // GetLastError's code.
    using Done = std::function<void(DWORD error)>;
    explicit RecordWaiter(Kernel32& k) : k_(k) {}
    // Waits for an operation still pending (it must have been cancelled) and ends the thread.
    ~RecordWaiter();
    RecordWaiter(const RecordWaiter&) = delete;
    RecordWaiter& operator=(const RecordWaiter&) = delete;

    void start(HANDLE handle, OVERLAPPED* record, Done done);

private:
    void run();
    void ring();

    Kernel32& k_;
    // Bumped by start() and by the destructor; the thread sleeps while it equals what it has seen.
    std::atomic<std::uint32_t> bell_{0};
    bool stop_ = false;
    HANDLE handle_ = nullptr;
    OVERLAPPED* record_ = nullptr;
    Done done_;
    std::thread thread_;
};

// UTF-8 to NUL-terminated UTF-16 (ill-formed bytes become U+FFFD).
std::u16string utf16(std::string_view text);

class NamedPipeClient : public BaseNamedPipeClient {
public:
    // Creates the two records and their events; opens nothing. Throws "CreateEventW Error: {code}".
    NamedPipeClient(std::string pipe_name, Kernel32& kernel32);
    // Cancels what is still pending, waits for it to end and releases every handle.
    ~NamedPipeClient() override;
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    // A single attempt: "Unable to open named pipe: {pipe_name}". A pipe served by a user other
    // than ours, or whose server cannot be told, is closed again at once, unused, and fails the
    // same way with the reason after it: "...: the pipe is served by another user ({sid})",
    // "...: cannot tell who serves the pipe ({call}: {code})".
    awaitable<bool> connect() override;
    awaitable<Bytes> read(std::size_t n = 4096) override;
    awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n) override;
    // One WriteFile of the unit's rest (its parts joined into the client's own buffer), from the
    // caller's turn: all of it when the write completes at once; 0 when it goes pending, or
    // while one is pending: a pending write cannot tell what it took. write_some() of the same
    // rest then waits for that write and answers the whole rest; a failure fails every later
    // write.
    std::uint64_t write_some_now(const WriteUnit& unit, std::uint64_t from) override;
    awaitable<std::uint64_t> write_some(const WriteUnit& unit, std::uint64_t from) override;
    awaitable<void> close() override;

    HANDLE handle = nullptr;
    OVERLAPPED read_overlapped{};
    OVERLAPPED write_overlapped{};
    Bytes read_buffer;

private:
    struct IoOutcome {
        DWORD error = 0;  // a failure of the wait other than an abort
        bool cancelled = false;
    };

    bool usable() const { return handle != nullptr && connected && !closing_; }
    // Why a freshly opened pipe must not be used, if it must not.
    std::optional<std::string> refuse_server_(HANDLE pipe);
    // Reads into dst (room for n bytes, at most kMaxTransfer); the number of bytes, 0 for an
    // aborted or cancelled read.
    awaitable<std::size_t> read_some(std::uint8_t* dst, std::size_t n);
    // cancellable: a cancelled caller cancels the operation (else the wait goes on to its end).
    awaitable<IoOutcome> _wait_for_io_completion(OVERLAPPED& overlapped, bool cancellable = true);
    // WriteFile of the unit from `from`: true when it completed at once, false when pending.
    bool start_write_(const WriteUnit& unit, std::uint64_t from);
    [[noreturn]] void fail_write_(std::string text);
    // Waits for the pending write to end and records how it failed, if it did.
    awaitable<IoOutcome> settle_write_(bool cancellable);

    Kernel32& k_;
    Bytes write_buffer_;  // the pending write's bytes: the kernel may use them until it completes
    bool closing_ = false;
    bool closed_ = false;
    bool read_pending_ = false;
    bool write_pending_ = false;                // a WriteFile is still pending
    bool write_waiting_ = false;                // ... and a waiter thread is waiting for it
    std::optional<std::string> write_failure_;  // how a write failed: the link is out of step
    WaitQueue read_ended_;
    WaitQueue write_ended_;
    // One pending read and one pending write can wait at the same time. Declared last: they go
    // first, once their operations have ended, while the records and buffers still exist.
    RecordWaiter read_waiter_{k_};
    RecordWaiter write_waiter_{k_};
};

}  // namespace ns::win
