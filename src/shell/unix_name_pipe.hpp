#pragma once
// The Unix-domain-socket transport client. Event-loop thread.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "core/asio.hpp"
#include "core/bytes.hpp"
#include "core/wait_queue.hpp"
#include "link/base_named_pipe_client.hpp"

namespace ns {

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
