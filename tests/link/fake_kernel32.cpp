/*
 * Plays the Windows kernel32 calls for a client of one named pipe, in memory, so that overlapped
 * I/O can be tested step by step. A test names the pipe with serve before the client opens it,
 * then acts as the server by writing, reading and closing. Bytes pass through two queues, one each
 * way, and a read or write that cannot finish stays pending until the other end acts or it is
 * cancelled. Entry points on both sides take the same mutex, which the internal helpers expect to
 * be held. Client misuse, such as a stale handle, is counted in faults_ instead of stopping the
 * test.
 */
#include "fake_kernel32.hpp"

#include <algorithm>
#include <cstring>

namespace ns::win::test {

namespace {
// Kept per thread, as Windows does, so a failure on a worker thread does not overwrite the code
// another thread is about to read. Successful calls leave it as it was.
thread_local DWORD last_error = 0;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;
}  // namespace

FakeKernel32::FakeKernel32() = default;

void FakeKernel32::serve(std::u16string name) {
    std::lock_guard lock(m_);
    served_ = std::move(name);
}

void FakeKernel32::set_busy() {
    std::lock_guard lock(m_);
    busy_ = true;
}

void FakeKernel32::serve_as(std::string sid) {
    std::lock_guard lock(m_);
    server_sid_ = std::move(sid);
}

// Limits how many unread client bytes the pipe holds. A new value is first applied at the next
// WriteFile or server_read; a write already pending is not moved here.
void FakeKernel32::set_capacity(std::size_t bytes) {
    std::lock_guard lock(m_);
    capacity_ = bytes;
}

void FakeKernel32::server_write(const Bytes& data) {
    std::lock_guard lock(m_);
    to_client_.insert(to_client_.end(), data.begin(), data.end());
    // A read is left pending only when the queue was empty, so these bytes are the next in order.
    // If a read of 4 is pending and 10 bytes arrive, it completes with 4 and the other 6 wait for
    // the next ReadFile.
    if (read_ && !to_client_.empty()) {
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(read_->size, to_client_.size()));
        std::memcpy(read_->into, to_client_.data(), n);
        to_client_.erase(to_client_.begin(), to_client_.begin() + n);
        read_->done = n;
        complete(read_, 0);
    }
}

// Returns at most max bytes and may return none. The space it frees is refilled from a pending
// write after the result is taken, so the refilled bytes show up in the next call.
Bytes FakeKernel32::server_read(std::size_t max) {
    std::lock_guard lock(m_);
    const std::size_t n = std::min(max, to_server_.size());
    Bytes out(to_server_.begin(), to_server_.begin() + static_cast<std::ptrdiff_t>(n));
    to_server_.erase(to_server_.begin(), to_server_.begin() + static_cast<std::ptrdiff_t>(n));
    move_pending_write();
    return out;
}

// Ends pending operations with a broken pipe. Bytes already queued for the client stay readable,
// since ReadFile looks at the queue before it looks at server_closed_.
void FakeKernel32::server_close() {
    std::lock_guard lock(m_);
    server_closed_ = true;
    if (read_) complete(read_, kErrorBrokenPipe);
    if (write_) complete(write_, kErrorBrokenPipe);
}

// Arms one failure per name, and arming the same name again replaces it. skip is the number of
// calls let through first: with skip 2, the third call fails.
void FakeKernel32::fail_next(const std::string& name, DWORD code, int skip) {
    std::lock_guard lock(m_);
    failures_[name] = {code, skip};
}

std::vector<FakeKernel32::Call> FakeKernel32::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

// An empty target matches any target, and an unset worker matches calls from any thread. Targets
// are the labels that log records, such as "pipe", "read" or "write".
std::size_t FakeKernel32::count(const std::string& name, const std::string& target,
                                std::optional<bool> worker) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
        return c.name == name && (target.empty() || c.target == target) && (!worker || c.worker == *worker);
    }));
}

std::size_t FakeKernel32::open_handles() const {
    std::lock_guard lock(m_);
    return open_.size();
}

bool FakeKernel32::read_pending() const {
    std::lock_guard lock(m_);
    return read_.has_value();
}

bool FakeKernel32::write_pending() const {
    std::lock_guard lock(m_);
    return write_.has_value();
}

std::size_t FakeKernel32::faults() const {
    std::lock_guard lock(m_);
    return faults_;
}

std::u16string FakeKernel32::last_name() const {
    std::lock_guard lock(m_);
    return last_name_;
}

std::vector<DWORD> FakeKernel32::last_create_args() const {
    std::lock_guard lock(m_);
    return last_args_;
}

std::vector<DWORD> FakeKernel32::asked_users() const {
    std::lock_guard lock(m_);
    return asked_users_;
}

// ---- internals (lock held) ----

void FakeKernel32::log(std::string name, const OVERLAPPED* ov, bool wait) {
    // A call counts as a worker's when it comes from a thread other than creator_. The target is
    // the label of the record's event, or empty when no record is given.
    calls_.push_back(
        Call{std::move(name), ov ? label(ov->hEvent) : "", wait, std::this_thread::get_id() != creator_});
}

std::string FakeKernel32::label(HANDLE h) const {
    // pipe_ is null while no pipe is open, so without the null check a null handle would be
    // labelled "pipe".
    if (h == pipe_ && h != nullptr) return "pipe";
    auto it = events_.find(h);
    return it == events_.end() ? "?" : it->second;
}

bool FakeKernel32::take_failure(const std::string& name) {
    auto it = failures_.find(name);
    if (it == failures_.end()) return false;
    // The post-decrement lets a call through for each count left: 2 and 1 pass, and 0 falls
    // through to the failure. The entry is then erased, so it fires once.
    if (it->second.second-- > 0) return false;
    last_error = it->second.first;
    failures_.erase(it);
    return true;
}

// Returns 0, the BOOL for failure, so callers can set the error and leave in one statement. A
// pending operation is reported this way too.
BOOL FakeKernel32::fail(DWORD code) {
    last_error = code;
    return 0;
}

// Writes the outcome into the caller's OVERLAPPED, which must therefore outlive the operation,
// then clears the slot and wakes any waiting GetOverlappedResult. op is empty afterwards, so done
// has to be final before the call.
void FakeKernel32::complete(std::optional<Op>& op, DWORD status) {
    op->ov->InternalHigh = op->done;
    op->ov->Internal = status;
    op.reset();
    changed_.notify_all();
}

void FakeKernel32::move_pending_write() {
    if (!write_) return;
    // The capacity can be set below what is already queued; the test keeps the unsigned
    // subtraction from wrapping to a huge room.
    const std::size_t room = capacity_ > to_server_.size() ? capacity_ - to_server_.size() : 0;
    const std::size_t n = std::min<std::size_t>(room, write_->size - write_->done);
    to_server_.insert(to_server_.end(), write_->from + write_->done, write_->from + write_->done + n);
    write_->done += static_cast<DWORD>(n);
    // The write completes only once its last byte is queued. With capacity 8, a write of 20 queues
    // 8 and stays pending; after the server reads 5, 5 more go in and done is 13. A write of 0
    // bytes completes at once.
    if (write_->done == write_->size) complete(write_, 0);
}

// ---- kernel32 ----

HANDLE FakeKernel32::CreateFileW(const char16_t* name, DWORD desired_access, DWORD share_mode, void*,
                                 DWORD creation_disposition, DWORD flags, HANDLE) {
    std::lock_guard lock(m_);
    log("CreateFileW", nullptr);
    last_name_ = name;
    last_args_ = {desired_access, share_mode, creation_disposition, flags};
    // An unknown name is reported before a busy pipe, so busy is seen only by a client that asked
    // for the served name.
    if (!served_ || *served_ != last_name_) {
        last_error = kErrorFileNotFound;
        return invalid_handle_value();
    }
    // Only one client connection exists at a time; a second open finds the pipe busy until
    // CloseHandle clears pipe_.
    if (busy_ || pipe_ != nullptr) {
        last_error = kErrorPipeBusy;
        return invalid_handle_value();
    }
    pipe_ = reinterpret_cast<HANDLE>(next_handle_++);
    open_.insert(pipe_);
    return pipe_;
}

HANDLE FakeKernel32::CreateEventW(void*, BOOL manual_reset, BOOL initial_state, const char16_t* name) {
    std::lock_guard lock(m_);
    log("CreateEventW", nullptr);
    // A failed creation adds no event, so it does not shift the labels of the events made after
    // it.
    if (take_failure("CreateEventW")) return nullptr;
    if (manual_reset || initial_state || name)
        ++faults_;  // the client wants unnamed auto-reset events, not signalled
    HANDLE h = reinterpret_cast<HANDLE>(next_handle_++);
    // Labels follow creation order: first "read", second "write", then "event". The right side is
    // evaluated before events_[h] inserts, so the first event still sees an empty map. Closing an
    // event does not remove its label, so later events do not take over the first two names.
    events_[h] = events_.empty() ? "read" : events_.size() == 1 ? "write" : "event";
    open_.insert(h);
    return h;
}

BOOL FakeKernel32::ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* ov) {
    std::lock_guard lock(m_);
    log("ReadFile", ov);
    if (file != pipe_ || !open_.count(file)) {
        ++faults_;
        return fail(kErrorInvalidHandle);
    }
    if (read_) ++faults_;  // a second read while one is pending
    if (take_failure("ReadFile")) return 0;
    // Queued bytes finish the read at once, and a short read is normal: asking for 100 with 6
    // queued returns 6. Only an empty queue leads on to the broken pipe or to a pending read.
    if (!to_client_.empty()) {
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(to_read, to_client_.size()));
        std::memcpy(buffer, to_client_.data(), n);
        to_client_.erase(to_client_.begin(), to_client_.begin() + n);
        *read = n;
        ov->Internal = 0;
        ov->InternalHigh = n;
        return 1;
    }
    if (server_closed_) return fail(kErrorBrokenPipe);
    // Internal must say pending before the call returns, because GetOverlappedResult judges by
    // that field alone whether to wait.
    ov->Internal = kPending;
    read_ = Op{ov, static_cast<std::uint8_t*>(buffer), nullptr, to_read, 0};
    return fail(kErrorIoPending);
}

BOOL FakeKernel32::WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written,
                             OVERLAPPED* ov) {
    std::lock_guard lock(m_);
    log("WriteFile", ov);
    if (file != pipe_ || !open_.count(file)) {
        ++faults_;
        return fail(kErrorInvalidHandle);
    }
    if (write_) ++faults_;  // a second write while one is pending
    if (take_failure("WriteFile")) return 0;
    if (server_closed_) return fail(kErrorNoData);
    ov->Internal = kPending;
    write_ = Op{ov, nullptr, static_cast<const std::uint8_t*>(buffer), to_write, 0};
    // Whatever fits is queued right away. If that was all of it, complete has emptied write_ and
    // the call succeeds at once; otherwise the client's buffer must stay valid, since later moves
    // read from it.
    move_pending_write();
    if (!write_) {
        *written = to_write;
        return 1;
    }
    return fail(kErrorIoPending);
}

BOOL FakeKernel32::GetOverlappedResult(HANDLE file, OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
    std::unique_lock lock(m_);
    log("GetOverlappedResult", ov, wait != 0);
    const bool worker = std::this_thread::get_id() != creator_;
    if (file != pipe_ || !open_.count(file)) {
        ++faults_;
        return fail(kErrorInvalidHandle);
    }
    // Waiting releases the mutex, so the server side or a cancel can finish the operation
    // meanwhile. The loop checks the record again because changed_ is notified for reads and
    // writes alike.
    while (ov->Internal == kPending) {
        if (!wait) return fail(kErrorIoIncomplete);
        changed_.wait(lock);
    }
    // Checked only after the operation has finished, so an armed failure is not used up by a poll
    // that returns incomplete. The two names let a test fail the worker's call and leave the
    // loop's alone.
    if (take_failure(worker ? "GetOverlappedResult@worker" : "GetOverlappedResult@loop")) return 0;
    if (ov->Internal != 0) return fail(static_cast<DWORD>(ov->Internal));
    *transferred = static_cast<DWORD>(ov->InternalHigh);
    return 1;
}

DWORD FakeKernel32::GetLastError() {
    std::lock_guard lock(m_);
    log("GetLastError", nullptr);
    return last_error;
}

BOOL FakeKernel32::CancelIoEx(HANDLE file, OVERLAPPED* ov) {
    std::lock_guard lock(m_);
    log("CancelIoEx", ov);
    if (file != pipe_ || !open_.count(file)) {
        ++faults_;
        return fail(kErrorInvalidHandle);
    }
    // The record picks which operation to cancel. A cancelled one completes as aborted and wakes
    // its waiter; one that has already finished is no longer in its slot, so the answer is not
    // found.
    if (read_ && read_->ov == ov) {
        complete(read_, kErrorOperationAborted);
        return 1;
    }
    if (write_ && write_->ov == ov) {
        complete(write_, kErrorOperationAborted);
        return 1;
    }
    return fail(kErrorNotFound);
}

BOOL FakeKernel32::CloseHandle(HANDLE object) {
    std::lock_guard lock(m_);
    // Logged before anything is cleared, while the pipe can still be recognised by its handle. The
    // entry is built here because log takes a record, not a handle.
    calls_.push_back(Call{"CloseHandle", label(object), false, std::this_thread::get_id() != creator_});
    if (!open_.erase(object)) {
        ++faults_;
        return fail(kErrorInvalidHandle);
    }
    // Closing a record's event or the pipe while an operation still uses it.
    if ((read_ && (object == pipe_ || object == read_->ov->hEvent)) ||
        (write_ && (object == pipe_ || object == write_->ov->hEvent)))
        ++faults_;
    if (object == pipe_) pipe_ = nullptr;
    return 1;
}

BOOL FakeKernel32::GetNamedPipeServerProcessId(HANDLE pipe, DWORD* process_id) {
    std::lock_guard lock(m_);
    log("GetNamedPipeServerProcessId", nullptr);
    if (pipe != pipe_ || !open_.count(pipe)) {
        ++faults_;
        return fail(kErrorInvalidHandle);
    }
    if (take_failure("GetNamedPipeServerProcessId")) return 0;
    *process_id = kServerProcess;
    return 1;
}

ProcessUser FakeKernel32::UserOfProcess(DWORD process_id) {
    std::lock_guard lock(m_);
    log("UserOfProcess", nullptr);
    // Noted before any failure can return, so failed lookups are listed too.
    asked_users_.push_back(process_id);
    // Tried in this order, the first armed step is the one reported; a later one stays armed for
    // the next call. last_error holds the code that take_failure has just set.
    for (const char* step : {"OpenProcess", "OpenProcessToken", "GetTokenInformation"})
        if (take_failure(step)) return ProcessUser{{}, step, last_error};
    // No other process is known: the client must ask about the one the pipe named.
    if (process_id != kServerProcess) return ProcessUser{{}, "OpenProcess", kErrorInvalidParameter};
    return ProcessUser{server_sid_, {}, 0};
}

ProcessUser FakeKernel32::UserOfCurrentProcess() {
    std::lock_guard lock(m_);
    log("UserOfCurrentProcess", nullptr);
    // The separate name lets a test fail the client's lookup of its own user without touching the
    // lookup of the server's. The step reported is still the plain call name.
    if (take_failure("OpenProcessToken@self")) return ProcessUser{{}, "OpenProcessToken", last_error};
    return ProcessUser{kOwnSid, {}, 0};
}

}  // namespace ns::win::test
