#pragma once
// The transport clients: the abstract base and the Unix-domain-socket client. Event-loop thread.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "core/asio.hpp"
#include "core/bytes.hpp"
#include "core/wait_queue.hpp"

namespace ns {

class BaseNamedPipeClient {
public:
    explicit BaseNamedPipeClient(std::string pipe_name) : pipe_name(std::move(pipe_name)) {}
    virtual ~BaseNamedPipeClient() = default;

    // true once connected; a failure throws with a message text and never returns false.
    virtual awaitable<bool> connect() = 0;
    // At most n bytes; empty when no more data will come. "Not connected." before connect.
    virtual awaitable<Bytes> read(std::size_t n = 4096) = 0;
    // The same read into dst (room for n bytes); 0 when no more data will come.
    virtual awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n);
    // All of data; returns the number of bytes. "Not connected." before connect.
    virtual awaitable<std::size_t> write(Bytes data) = 0;
    awaitable<std::size_t> write(std::string_view text) { return write(to_bytes(text)); }
    // Ends the link if connected; never throws.
    virtual awaitable<void> close() = 0;

    std::string pipe_name;
    bool connected = false;
};

// Unix-domain stream socket. write() hands the whole unit to an outgoing buffer that a single
// writer drains in order, so units never interleave and a cancelled caller never cuts one short;
// the caller then waits while the buffer is above the high-water mark.
class NamedPipeClient : public BaseNamedPipeClient {
public:
    static constexpr std::size_t kHighWater = 64 * 1024;
    static constexpr std::size_t kLowWater = 16 * 1024;

    using Socket = asio::local::stream_protocol::socket;

    explicit NamedPipeClient(Executor ex, std::string pipe_name);
    // Wraps a socket that is already connected (the serving end of a link, in tools and tests).
    NamedPipeClient(Socket connected_socket, std::string pipe_name);
    ~NamedPipeClient() override;

    awaitable<bool> connect() override;
    awaitable<Bytes> read(std::size_t n = 4096) override;
    awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n) override;
    using BaseNamedPipeClient::write;
    awaitable<std::size_t> write(Bytes data) override;
    awaitable<void> close() override;

private:
    struct Shared;  // outlives the client while a write is still in the kernel's hands

    void flush();
    static void pump(const std::shared_ptr<Shared>& io);

    std::shared_ptr<Shared> io_;
};

}  // namespace ns
