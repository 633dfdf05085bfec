#pragma once
// The Unix-domain-socket transport client. Event-loop thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "core/asio.hpp"
#include "core/bytes.hpp"
#include "core/wait_queue.hpp"
#include "link/base_named_pipe_client.hpp"

namespace ns {

// Why a socket served by user `peer` is refused by a service running as `self`: only our own user
// and root are served. Nothing when it is served.
std::optional<std::string> refuse_peer_uid(std::uint32_t peer, std::uint32_t self);

// Unix-domain stream socket. connect() refuses a socket whose server is neither our user nor root,
// as it refuses a missing one. Each write() writes its own unit, whole and in call order: writers
// take turns, and a writer cancelled once its unit has started goes on until the unit has left
// (or the socket closes), so units never interleave and none is cut short. write_now() writes from
// the caller's own turn what the socket takes at once; the rest of such a unit goes first with the
// next writer, finish_write() or close().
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
    using BaseNamedPipeClient::write;
    awaitable<std::size_t> write(Bytes data) override;
    bool can_write_now() const override;
    // A unit in memory goes by one gathering write; a file's bytes by sendfile(): the system moves
    // them from the file to the socket. Files only in a process that ignores SIGPIPE (sendfile()
    // cannot ask not to raise it).
    bool can_write_files() const override;
    bool write_now(WriteUnit& unit) override;
    awaitable<void> finish_write() override;
    awaitable<void> close() override;

private:
    struct Shared;  // held by each operation under way, so that one outliving the client is safe
    static awaitable<void> flush_rest_(std::shared_ptr<Shared> io);
    // write_now() for a unit whose middle is a file: front, the file by sendfile(), back; what the
    // socket did not take is read from the file and owed.
    static bool write_with_file_(Shared& io, WriteUnit& unit);
    static void watch_hangup_(const std::shared_ptr<Shared>& io);

    std::shared_ptr<Shared> io_;
};

}  // namespace ns
