#pragma once
// The Windows named-pipe transport client: overlapped I/O through kernel32, each pending operation
// waited for on a worker thread so that the event loop never blocks. Event-loop thread, apart from
// those waits.
//
// Cancellation: a cancelled read cancels its own operation (CancelIoEx on the read record alone)
// and returns empty; a cancelled write cancels its operation and passes the cancellation on once it
// has released the write lock. Either way the operation has ended, and its buffer is free, before
// the call returns.
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "core/async_mutex.hpp"
#include "core/wait_queue.hpp"
#include "link/base_named_pipe_client.hpp"
#include "link/kernel32.hpp"

namespace ns::win {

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

    // A single attempt: "Unable to open named pipe: {pipe_name}".
    awaitable<bool> connect() override;
    awaitable<Bytes> read(std::size_t n = 4096) override;
    awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n) override;
    using BaseNamedPipeClient::write;
    // 0 when the write was aborted.
    awaitable<std::size_t> write(Bytes data) override;
    awaitable<void> close() override;

    HANDLE handle = nullptr;
    OVERLAPPED read_overlapped{};
    OVERLAPPED write_overlapped{};
    Bytes read_buffer;
    AsyncMutex _io_lock;

private:
    struct IoOutcome {
        DWORD error = 0;  // a failure of the wait other than an abort
        bool cancelled = false;
    };

    bool usable() const { return handle != nullptr && connected && !closing_; }
    // Reads into read_buffer; the number of bytes, 0 for an aborted or cancelled read.
    awaitable<std::size_t> read_some(std::size_t n);
    awaitable<IoOutcome> _wait_for_io_completion(OVERLAPPED& overlapped);

    Kernel32& k_;
    Bytes write_buffer_;  // the pending write's bytes: the kernel may use them until it completes
    bool closing_ = false;
    bool closed_ = false;
    bool read_pending_ = false;
    WaitQueue read_ended_;
    // One pending read and one pending write can wait at the same time.
    std::unique_ptr<asio::thread_pool> waiters_ = std::make_unique<asio::thread_pool>(2);
};

}  // namespace ns::win
