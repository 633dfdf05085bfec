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
        // A write no waiter thread is waiting for: the kernel may use its buffer until it ends.
        DWORD scratch = 0;
        if (write_pending_ && !write_waiting_) k_.GetOverlappedResult(handle, &write_overlapped, &scratch, 1);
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

bool NamedPipeClient::start_write_(const WriteUnit& unit, std::uint64_t from) {
    if (unit.size() - from > kMaxTransfer) throw Error("WriteFile Error: data too large");
    // One WriteFile for the rest of a unit, its parts joined: under Wine each WriteFile is a round
    // trip to the server, dearer than the copy. The bytes are the client's own until the write
    // ends, whatever becomes of the unit meanwhile.
    write_buffer_.clear();
    for (const Bytes* part : {&unit.front, &unit.body, &unit.back}) {
        const std::uint64_t skip = std::min<std::uint64_t>(from, part->size());
        write_buffer_.insert(write_buffer_.end(), part->begin() + static_cast<std::ptrdiff_t>(skip),
                             part->end());
        from -= skip;
    }
    DWORD count = 0;
    if (k_.WriteFile(handle, write_buffer_.data(), static_cast<DWORD>(write_buffer_.size()), &count,
                     &write_overlapped))
        return true;
    const DWORD error = k_.GetLastError();
    if (error != kErrorIoPending) fail_write_("WriteFile Error: " + code_text(error));
    write_pending_ = true;
    return false;
}

void NamedPipeClient::fail_write_(std::string text) {
    write_failure_ = text;
    throw Error(std::move(text));
}

std::uint64_t NamedPipeClient::write_some_now(const WriteUnit& unit, std::uint64_t from) {
    if (!usable()) throw Error("Not connected.");
    if (write_failure_) throw Error(*write_failure_);
    // A pending WriteFile cannot be asked for what it took so far: it is finished by write_some().
    if (write_pending_) return 0;
    return start_write_(unit, from) ? unit.size() - from : 0;
}

awaitable<std::uint64_t> NamedPipeClient::write_some(const WriteUnit& unit, std::uint64_t from) {
    if (!usable()) throw Error("Not connected.");
    if (write_failure_) throw Error(*write_failure_);
    // Either the write write_some_now() began for this rest, or one of our own.
    if (!write_pending_ && start_write_(unit, from)) co_return unit.size() - from;
    const std::uint64_t size = write_buffer_.size();
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const IoOutcome outcome = co_await settle_write_(true);
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (outcome.cancelled) throw_cancelled();
    if (write_failure_) throw Error(*write_failure_);
    if (closing_) throw Error("Not connected.");
    co_return size;
}

awaitable<NamedPipeClient::IoOutcome> NamedPipeClient::settle_write_(bool cancellable) {
    write_waiting_ = true;
    const IoOutcome outcome = co_await _wait_for_io_completion(write_overlapped, cancellable);
    write_waiting_ = write_pending_ = false;
    write_ended_.notify_all();
    DWORD count = 0;
    if (outcome.error != 0) {
        write_failure_ = "GetOverlappedResult Error: " + code_text(outcome.error);
    } else if (!outcome.cancelled && !k_.GetOverlappedResult(handle, &write_overlapped, &count, 1)) {
        const DWORD error = k_.GetLastError();
        if (error != kErrorOperationAborted) write_failure_ = "WriteFile Error: " + code_text(error);
    }
    co_return outcome;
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
    // The write under way ends first (cancelled above): its waiter sees it end, or we do.
    while (write_pending_) {
        if (write_waiting_) {
            co_await write_ended_.wait();
        } else {
            co_await settle_write_(false);
        }
    }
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
