#include "link/name_pipe.hpp"

#include <algorithm>
#include <limits>

#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "core/task.hpp"

namespace ns::win {

namespace {

constexpr std::size_t kMaxTransfer = std::numeric_limits<DWORD>::max();

std::string code_text(DWORD code) { return std::to_string(code); }

struct IoWait {
    bool done = false;
    DWORD error = 0;
    WaitQueue woken;
};

}  // namespace

std::u16string utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(p + i, text.size() - i);
        if (n == 0) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        char32_t c = n == 1 ? p[i] : n == 2 ? (p[i] & 0x1F) : n == 3 ? (p[i] & 0x0F) : (p[i] & 0x07);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return out;
}

RecordWaiter::~RecordWaiter() {
    if (!thread_.joinable()) return;
    stop_ = true;
    ring();
    thread_.join();
}

void RecordWaiter::start(HANDLE handle, OVERLAPPED* record, Done done) {
    handle_ = handle;
    record_ = record;
    done_ = std::move(done);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    ring();
}

void RecordWaiter::ring() {
    bell_.fetch_add(1, std::memory_order_release);
#if defined(_WIN32)
    WakeByAddressSingle(&bell_);
#else
    bell_.notify_one();
#endif
}

void RecordWaiter::run() {
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t now = bell_.load(std::memory_order_acquire);
        while (now == seen) {
#if defined(_WIN32)
            WaitOnAddress(&bell_, &seen, sizeof seen, INFINITE);
#else
            bell_.wait(seen, std::memory_order_acquire);
#endif
            now = bell_.load(std::memory_order_acquire);
        }
        // Each ring is one start or the stop; a start always comes after the previous report.
        seen = now;
        if (stop_) return;
        const Done done = std::move(done_);
        DWORD scratch = 0, error = 0;
        if (!k_.GetOverlappedResult(handle_, record_, &scratch, 1)) error = k_.GetLastError();
        done(error);
    }
}

NamedPipeClient::NamedPipeClient(std::string name, Kernel32& kernel32)
    : BaseNamedPipeClient(std::move(name)), k_(kernel32) {
    read_overlapped.hEvent = k_.CreateEventW(nullptr, 0, 0, nullptr);
    if (read_overlapped.hEvent == nullptr) throw Error("CreateEventW Error: " + code_text(k_.GetLastError()));
    write_overlapped.hEvent = k_.CreateEventW(nullptr, 0, 0, nullptr);
    if (write_overlapped.hEvent == nullptr) {
        const DWORD code = k_.GetLastError();
        k_.CloseHandle(read_overlapped.hEvent);
        throw Error("CreateEventW Error: " + code_text(code));
    }
}

NamedPipeClient::~NamedPipeClient() {
    if (handle != nullptr) {
        k_.CancelIoEx(handle, &read_overlapped);
        k_.CancelIoEx(handle, &write_overlapped);
        // An owed write no waiter thread is waiting for: the kernel may use its buffer until it ends.
        DWORD scratch = 0;
        if (write_owed_ && !settling_owed_) k_.GetOverlappedResult(handle, &write_overlapped, &scratch, 1);
    }
    // The waiters (destroyed before the records and buffers, as members declared after them)
    // return once their operations have ended.
    if (!closed_) {
        k_.CloseHandle(read_overlapped.hEvent);
        k_.CloseHandle(write_overlapped.hEvent);
    }
    if (handle != nullptr) k_.CloseHandle(handle);
}

awaitable<bool> NamedPipeClient::connect() {
    if (connected) co_return true;
    // The client is connected once: after close its events are gone.
    if (closed_) throw Error("Unable to open named pipe: " + pipe_name);
    const std::u16string name = utf16(pipe_name);
    // Identification only: a server that took the name first learns who we are, but cannot act as us.
    HANDLE h = k_.CreateFileW(name.c_str(), kGenericRead | kGenericWrite, 0, nullptr, kOpenExisting,
                              kFileFlagOverlapped | kSecuritySqosPresent | kSecurityIdentification, nullptr);
    if (h == invalid_handle_value()) throw Error("Unable to open named pipe: " + pipe_name);
    if (auto refusal = refuse_server_(h)) {
        k_.CloseHandle(h);
        throw Error("Unable to open named pipe: " + pipe_name + ": " + *refusal);
    }
    handle = h;
    connected = true;
    co_return true;
}

std::optional<std::string> NamedPipeClient::refuse_server_(HANDLE pipe) {
    // The user of the process that serves the pipe, from its token: the pipe's owner would be the
    // Administrators group for an elevated host of our own user.
    auto cannot_tell = [](const std::string& call, DWORD code) {
        return "cannot tell who serves the pipe (" + call + ": " + code_text(code) + ")";
    };
    DWORD server = 0;
    if (!k_.GetNamedPipeServerProcessId(pipe, &server))
        return cannot_tell("GetNamedPipeServerProcessId", k_.GetLastError());
    const ProcessUser theirs = k_.UserOfProcess(server);
    if (theirs.sid.empty()) return cannot_tell(theirs.failed, theirs.code);
    const ProcessUser ours = k_.UserOfCurrentProcess();
    if (ours.sid.empty()) return cannot_tell(ours.failed, ours.code);
    if (theirs.sid != ours.sid) return "the pipe is served by another user (" + theirs.sid + ")";
    return std::nullopt;
}

awaitable<Bytes> NamedPipeClient::read(std::size_t n) {
    n = std::min(n, kMaxTransfer);
    if (read_buffer.size() != n) read_buffer.resize(n);
    const std::size_t got = co_await read_some(read_buffer.data(), n);
    co_return Bytes(read_buffer.begin(), read_buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

awaitable<std::size_t> NamedPipeClient::read_into(std::uint8_t* dst, std::size_t n) {
    // Straight into the caller's memory, which stays valid until the read completes: the read
    // returns only once its operation has ended, even when cancelled. A large frame is then read
    // without a buffer of its size here and a copy of every byte.
    co_return co_await read_some(dst, std::min(n, kMaxTransfer));
}

awaitable<std::size_t> NamedPipeClient::read_some(std::uint8_t* dst, std::size_t n) {
    if (!usable()) throw Error("Not connected.");
    DWORD count = 0;
    // ReadFile and WriteFile reset the record's event themselves as the operation starts: a
    // ResetEvent of our own would be one more round trip to Wine's server per operation.
    if (k_.ReadFile(handle, dst, static_cast<DWORD>(n), &count, &read_overlapped)) co_return count;
    DWORD error = k_.GetLastError();
    if (error != kErrorIoPending) throw Error("ReadFile Error: " + code_text(error));

    read_pending_ = true;
    // From here the operation must be seen to its end whatever happens to the caller: nothing
    // may throw a cancellation until it has.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const IoOutcome outcome = co_await _wait_for_io_completion(read_overlapped);
    co_await asio::this_coro::throw_if_cancelled(throws);
    read_pending_ = false;
    read_ended_.notify_all();
    if (outcome.cancelled) co_return 0;
    if (outcome.error != 0) throw Error("GetOverlappedResult Error: " + code_text(outcome.error));
    if (!k_.GetOverlappedResult(handle, &read_overlapped, &count, 0)) {
        error = k_.GetLastError();
        if (error == kErrorOperationAborted) co_return 0;
        throw Error("GetOverlappedResult Error: " + code_text(error));
    }
    co_return count;
}

awaitable<std::size_t> NamedPipeClient::write(Bytes data) {
    if (!usable()) throw Error("Not connected.");
    if (data.size() > kMaxTransfer) throw Error("WriteFile Error: data too large");
    co_await _io_lock.lock();
    AsyncMutex::Guard guard(&_io_lock);
    co_await settle_owed_();
    if (write_failure_) throw Error(*write_failure_);
    // A write that waited for the lock while the client closed must not start.
    if (!usable()) throw Error("Not connected.");

    write_buffer_ = std::move(data);
    DWORD count = 0;
    if (k_.WriteFile(handle, write_buffer_.data(), static_cast<DWORD>(write_buffer_.size()), &count,
                     &write_overlapped))
        co_return count;
    DWORD error = k_.GetLastError();
    if (error != kErrorIoPending) throw Error("WriteFile Error: " + code_text(error));

    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const IoOutcome outcome = co_await _wait_for_io_completion(write_overlapped);
    co_await asio::this_coro::throw_if_cancelled(throws);
    // The guard is released as the cancellation leaves this frame, before the caller sees it.
    if (outcome.cancelled) throw_cancelled();
    if (outcome.error != 0) throw Error("GetOverlappedResult Error: " + code_text(outcome.error));
    if (!k_.GetOverlappedResult(handle, &write_overlapped, &count, 1)) {
        error = k_.GetLastError();
        if (error == kErrorOperationAborted) co_return 0;
        throw Error("WriteFile Error: " + code_text(error));
    }
    co_return count;
}

bool NamedPipeClient::can_write_now() const {
    return usable() && !_io_lock.locked() && !write_owed_ && !write_failure_;
}

bool NamedPipeClient::write_now(WriteUnit& parts) {
    if (!usable()) throw Error("Not connected.");
    if (write_failure_) throw Error(*write_failure_);
    if (!can_write_now()) throw Error("write_now while another write is under way");
    // One WriteFile per unit, its parts joined: under Wine each WriteFile is a round trip to the
    // server, dearer than the copy.
    Bytes unit = joined(std::move(parts));
    if (unit.size() > kMaxTransfer) throw Error("WriteFile Error: data too large");
    DWORD count = 0;
    if (k_.WriteFile(handle, unit.data(), static_cast<DWORD>(unit.size()), &count, &write_overlapped))
        return true;
    const DWORD error = k_.GetLastError();
    if (error != kErrorIoPending) throw Error("WriteFile Error: " + code_text(error));
    // The kernel goes on from these bytes (a moved vector keeps its storage).
    write_buffer_ = std::move(unit);
    write_owed_ = true;
    return false;
}

awaitable<void> NamedPipeClient::finish_write() {
    if (write_owed_) {
        // A writer that took the lock first has waited for it already.
        auto guard = co_await _io_lock.scoped_lock();
        co_await settle_owed_();
    }
    if (write_failure_) throw Error(*write_failure_);
}

awaitable<void> NamedPipeClient::settle_owed_() {
    if (!write_owed_) co_return;
    settling_owed_ = true;
    // Whatever happens to the caller: the unit must leave whole (close() cancels it).
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const IoOutcome outcome = co_await _wait_for_io_completion(write_overlapped, false);
    co_await asio::this_coro::throw_if_cancelled(throws);
    write_owed_ = settling_owed_ = false;
    DWORD count = 0;
    if (outcome.error != 0) {
        write_failure_ = "GetOverlappedResult Error: " + code_text(outcome.error);
    } else if (!k_.GetOverlappedResult(handle, &write_overlapped, &count, 1)) {
        const DWORD error = k_.GetLastError();
        if (error != kErrorOperationAborted) write_failure_ = "WriteFile Error: " + code_text(error);
    }
}

awaitable<NamedPipeClient::IoOutcome> NamedPipeClient::_wait_for_io_completion(OVERLAPPED& overlapped,
                                                                               bool cancellable) {
    auto loop = co_await asio::this_coro::executor;
    auto wait = std::make_shared<IoWait>();
    RecordWaiter& waiter = &overlapped == &read_overlapped ? read_waiter_ : write_waiter_;
    waiter.start(handle, &overlapped, [wait, loop](DWORD error) {
        asio::post(loop, [wait, error] {
            wait->done = true;
            wait->error = error;
            wait->woken.resume_all();
        });
    });

    // The caller has turned off cancellation exceptions: a cancellation becomes CancelIoEx on this
    // record alone, and the wait goes on until the worker reports the end.
    auto state = co_await asio::this_coro::cancellation_state;
    IoOutcome outcome;
    auto cancel_io = [&] {
        if (outcome.cancelled) return;
        outcome.cancelled = true;
        k_.CancelIoEx(handle, &overlapped);
    };
    while (!wait->done) {
        if (cancellable && cancel_requested(state)) cancel_io();
        const WaitResult r = co_await wait->woken.wait();
        if (cancellable && r == WaitResult::cancelled) cancel_io();
    }
    if (wait->error != kErrorOperationAborted) outcome.error = wait->error;
    co_return outcome;
}

awaitable<void> NamedPipeClient::close() {
    if (!usable()) co_return;
    closing_ = true;
    k_.CancelIoEx(handle, &read_overlapped);
    k_.CancelIoEx(handle, &write_overlapped);

    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // The write in progress ends first (cancelled above, it returns 0); writes queued behind it
    // find the client closing and leave at once.
    for (;;) {
        try {
            co_await _io_lock.lock();
            break;
        } catch (...) {
            // Our own caller was cancelled meanwhile: the handles must still outlive the write.
        }
    }
    co_await settle_owed_();
    _io_lock.unlock();
    while (read_pending_) co_await read_ended_.wait();
    co_await asio::this_coro::throw_if_cancelled(throws);

    k_.CloseHandle(read_overlapped.hEvent);
    k_.CloseHandle(write_overlapped.hEvent);
    k_.CloseHandle(handle);
    closed_ = true;
    handle = nullptr;
    connected = false;
}

}  // namespace ns::win
