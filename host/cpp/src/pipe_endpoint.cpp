// The Windows end: a named pipe that the host creates and serves (one instance, duplex, byte
// mode, overlapped). Each operation waits on its own event and on the connection's stop event,
// so that shutdown() ends a read or write blocked on another thread.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "endpoint.hpp"
#include "core/encoding.hpp"

namespace native_service::detail {

namespace {

std::runtime_error failure(const std::string& what, DWORD code) {
    return std::runtime_error(what + " failed: Windows error " + std::to_string(code));
}

bool ends_link(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA ||
           code == ERROR_OPERATION_ABORTED || code == ERROR_INVALID_HANDLE;
}

class Event {
public:
    Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!h_) throw failure("CreateEventW", GetLastError());
    }
    ~Event() { CloseHandle(h_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

class PipeConnection : public Connection {
public:
    explicit PipeConnection(HANDLE pipe) : h_(pipe) {}
    ~PipeConnection() override {
        DisconnectNamedPipe(h_);
        CloseHandle(h_);
    }

    std::size_t read(std::uint8_t* into, std::size_t n) override {
        DWORD got = 0;
        const DWORD code = transfer(false, into, n, got, read_event_);
        if (code == 0) return got;
        if (ends_link(code)) return 0;
        throw failure("ReadFile", code);
    }

    void write(const std::uint8_t* data, std::size_t n) override {
        while (n > 0) {
            DWORD put = 0;
            const DWORD code = transfer(true, const_cast<std::uint8_t*>(data), n, put, write_event_);
            if (code != 0) throw failure("WriteFile", code);
            data += put;
            n -= put;
        }
    }

    void shutdown() override {
        SetEvent(stop_.get());
        // The service sees the end of its stream at once, whatever is still pending here.
        DisconnectNamedPipe(h_);
    }

private:
    // 0, or the operation's error code.
    DWORD transfer(bool write, std::uint8_t* p, std::size_t size, DWORD& n, Event& event) {
        if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return ERROR_OPERATION_ABORTED;
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ResetEvent(event.get());
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t(1) << 20));
        const BOOL done =
            write ? WriteFile(h_, p, chunk, nullptr, &ov) : ReadFile(h_, p, chunk, nullptr, &ov);
        if (!done && GetLastError() != ERROR_IO_PENDING) return GetLastError();
        const HANDLE waits[] = {event.get(), stop_.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h_, &ov);
        if (!GetOverlappedResult(h_, &ov, &n, TRUE)) return GetLastError();
        return 0;
    }

    HANDLE h_;
    Event stop_, read_event_, write_event_;
};

class PipeEndpoint : public Endpoint {
public:
    explicit PipeEndpoint(const std::string& name) : Endpoint(name) {
        h_ = CreateNamedPipeW(ns::utf8_to_wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
        if (h_ == INVALID_HANDLE_VALUE)
            throw failure("cannot serve " + name + ": CreateNamedPipeW", GetLastError());
    }
    ~PipeEndpoint() override {
        if (h_ == INVALID_HANDLE_VALUE) return;
        if (connecting_) {
            CancelIoEx(h_, &ov_);
            DWORD n = 0;
            GetOverlappedResult(h_, &ov_, &n, TRUE);
        }
        CloseHandle(h_);
    }

    std::unique_ptr<Connection> accept(std::chrono::milliseconds limit) override {
        if (h_ == INVALID_HANDLE_VALUE) throw std::runtime_error("the pipe's one instance is taken already");
        if (!connecting_) {
            ov_ = OVERLAPPED{};
            ov_.hEvent = event_.get();
            ResetEvent(event_.get());
            if (!ConnectNamedPipe(h_, &ov_)) {
                const DWORD code = GetLastError();
                if (code == ERROR_PIPE_CONNECTED) return take();
                if (code != ERROR_IO_PENDING) throw failure("ConnectNamedPipe", code);
            }
            connecting_ = true;
        }
        if (WaitForSingleObject(event_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return nullptr;
        connecting_ = false;
        DWORD n = 0;
        if (!GetOverlappedResult(h_, &ov_, &n, FALSE) && GetLastError() != ERROR_PIPE_CONNECTED)
            throw failure("ConnectNamedPipe", GetLastError());
        return take();
    }

private:
    std::unique_ptr<Connection> take() {
        auto c = std::make_unique<PipeConnection>(h_);
        h_ = INVALID_HANDLE_VALUE;
        return c;
    }

    HANDLE h_ = INVALID_HANDLE_VALUE;
    Event event_;
    OVERLAPPED ov_{};
    bool connecting_ = false;
};

}  // namespace

std::unique_ptr<Endpoint> serve(const std::string& name) { return std::make_unique<PipeEndpoint>(name); }

}  // namespace native_service::detail
