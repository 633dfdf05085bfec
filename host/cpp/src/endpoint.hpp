#pragma once
// The host's endpoint and the one connection the service makes to it: a Unix-domain socket, or on
// Windows a named pipe (duplex, byte mode, overlapped) that the host creates and serves. Plain
// blocking calls, for the session's reader and writer threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace native_service::detail {

// One connected byte stream. read() and write() may run at once on two threads; shutdown() may be
// called from any thread and makes both return (read with 0, write with a failure).
class Connection {
public:
    virtual ~Connection() = default;
    // Between 1 and n bytes; 0 at the end of the stream. Throws std::runtime_error on a failure.
    virtual std::size_t read(std::uint8_t* into, std::size_t n) = 0;
    // All of it, or throws std::runtime_error.
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    virtual void shutdown() = 0;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // The service's connection, or nullptr when none came within `limit`; a later call goes on
    // waiting for the same peer. Throws std::runtime_error when the endpoint fails.
    virtual std::unique_ptr<Connection> accept(std::chrono::milliseconds limit) = 0;
    const std::string& name() const { return name_; }

protected:
    explicit Endpoint(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Serves `name` (a socket path, or a pipe name such as \\.\pipe\x on Windows) at once, so that a
// service started next finds it. Throws std::runtime_error.
std::unique_ptr<Endpoint> serve(const std::string& name);

}  // namespace native_service::detail
