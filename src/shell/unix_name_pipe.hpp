#pragma once
// The Unix-domain-socket transport client. Event-loop thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "core/asio.hpp"
#include "core/bytes.hpp"
#include "link/base_named_pipe_client.hpp"

namespace ns {

// Why a socket served by user `peer` is refused by a service running as `self`: only our own user
// and root are served. Nothing when it is served.
std::optional<std::string> refuse_peer_uid(std::uint32_t peer, std::uint32_t self);

// Unix-domain stream socket. connect() refuses a socket whose server is neither our user nor root,
// as it refuses a missing one. write_some_now() is one non-blocking (gathering) write from the
// caller's own turn; write_some() waits for room first, when the socket takes nothing.
class NamedPipeClient : public BaseNamedPipeClient {
public:
    using Socket = asio::local::stream_protocol::socket;
    // Asked for on connecting: a 1 MiB reply fits whole where the system allows it.
    static constexpr int kSendBufferSize = 4 << 20;

    explicit NamedPipeClient(Executor ex, std::string pipe_name);
    // Wraps a socket that is already connected (the serving end of a link, in tools and tests).
    NamedPipeClient(Socket connected_socket, std::string pipe_name);
    ~NamedPipeClient() override;

    awaitable<bool> connect() override;
    awaitable<Bytes> read(std::size_t n = 4096) override;
    awaitable<std::size_t> read_into(std::uint8_t* dst, std::size_t n) override;
    // A unit in memory goes by one gathering write; a file's bytes by sendfile(): the system moves
    // them from the file to the socket. Files only in a process that ignores SIGPIPE (sendfile()
    // cannot ask not to raise it).
    bool can_write_files() const override;
    std::uint64_t write_some_now(const WriteUnit& unit, std::uint64_t from) override;
    awaitable<std::uint64_t> write_some(const WriteUnit& unit, std::uint64_t from) override;
    awaitable<void> close() override;

private:
    struct Shared;  // held by each operation under way, so that one outliving the client is safe
    static void watch_hangup_(const std::shared_ptr<Shared>& io);

    std::shared_ptr<Shared> io_;
};

}  // namespace ns
