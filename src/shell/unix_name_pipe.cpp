#include "shell/unix_name_pipe.hpp"

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/errors.hpp"
#include "core/task.hpp"

namespace ns {
namespace {

// The one buffer of a read that, when it is not filled, has taken all the socket held.
struct DrainingBuffer {
    asio::mutable_buffer buffer;
    const asio::mutable_buffer* begin() const { return &buffer; }
    const asio::mutable_buffer* end() const { return &buffer + 1; }
};

}  // namespace
}  // namespace ns

// Asio's reactor tries each new read at once before it waits on epoll (a speculative read), and
// stops trying only after a read that found the socket exhausted, which for a stream it takes to
// mean one that read nothing. A request arrives whole and the host then waits for its reply, so
// the read after it finds nothing: a system call per request spent on learning that. This read
// (of Asio's reactor in Boost 1.81, which the build pins; a change there fails to compile) also
// counts a read that did not fill its buffer as exhausted, so the next one waits for epoll's word
// instead. Bytes that arrive later are a new edge for the edge-triggered epoll, so none is missed;
// what is missed is an end of stream or a reset that came with the last bytes, which no edge
// follows: the client's hang-up watch (below) turns those into an edge of their own.
template <>
class boost::asio::detail::reactive_socket_recv_op_base<ns::DrainingBuffer> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type, const ns::DrainingBuffer& buffers,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          buffer_(buffers.buffer),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, true,
                                            o->ec_, o->bytes_transferred_))
            return not_done;
        return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
    }

private:
    socket_type socket_;
    mutable_buffer buffer_;
    socket_base::message_flags flags_;
};

namespace ns {

namespace {

// The system's error in the form hosts expect in failure texts.
std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return errno_text(ec.value());
    return ec.message();
}

// Why the socket's server is not to be served, or nothing when it is ours.
std::optional<std::string> refuse_peer(int fd) {
#if defined(SO_PEERCRED)
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    const uid_t uid = cred.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    const bool known = ::getpeereid(fd, &uid, &gid) == 0;
#endif
    if (!known) return "cannot tell who serves the socket: " + errno_text(errno);
    return refuse_peer_uid(static_cast<std::uint32_t>(uid), static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace

std::optional<std::string> refuse_peer_uid(std::uint32_t peer, std::uint32_t self) {
    // Root can read any user's audio and keys anyway; anyone else would be served our cache, our
    // speech key and our output device.
    if (peer == self || peer == 0) return std::nullopt;
    return "the socket is served by another user (uid " + std::to_string(peer) + ")";
}

struct NamedPipeClient::Shared {
    explicit Shared(Executor ex) : socket(ex), hangup(ex) {}
    explicit Shared(Socket s) : socket(std::move(s)), hangup(socket.get_executor()) {}
    Socket socket;
    // An epoll of its own watching the socket for the peer's end (half or whole) and for errors
    // only, itself watched by the event loop: once those have come, reads try first again, and
    // the socket is shut for receiving, which wakes a read already waiting (they may have come
    // with the last bytes read, and no edge would follow them).
    asio::posix::stream_descriptor hangup;
    bool draining_reads = false;  // reads wait for epoll after a read that did not fill its buffer
    Bytes scratch;                // read buffer; one read at a time
    bool at_end = false;
    // Once a write has failed the link is out of step for good: every later write fails the same.
    std::optional<boost::system::error_code> write_error;
};

NamedPipeClient::NamedPipeClient(Executor ex, std::string name)
    : BaseNamedPipeClient(std::move(name)), io_(std::make_shared<Shared>(std::move(ex))) {}

NamedPipeClient::NamedPipeClient(Socket connected_socket, std::string name)
    : BaseNamedPipeClient(std::move(name)), io_(std::make_shared<Shared>(std::move(connected_socket))) {
    connected = true;
    watch_hangup_(io_);
}

NamedPipeClient::~NamedPipeClient() {
    boost::system::error_code ignored;
    io_->hangup.close(ignored);
    io_->socket.close(ignored);
}

void NamedPipeClient::watch_hangup_(const std::shared_ptr<Shared>& io) {
    // Without the watch, reads keep Asio's speculative tries, which see an end of stream anyway.
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLET;
    if (::epoll_ctl(watch, EPOLL_CTL_ADD, io->socket.native_handle(), &ev) != 0) {
        ::close(watch);
        return;
    }
    boost::system::error_code ec;
    io->hangup.assign(watch, ec);
    if (ec) {
        ::close(watch);
        return;
    }
    io->hangup.async_wait(asio::posix::stream_descriptor::wait_read,
                          [io](const boost::system::error_code& ec) {
                              if (ec) return;  // closed with the client
                              // From now on every read tries first (the end is there to find), and the shutdown wakes
                              // one already waiting.
                              io->draining_reads = false;
                              boost::system::error_code ignored;
                              io->socket.shutdown(Socket::shutdown_receive, ignored);
                          });
    io->draining_reads = true;
}

awaitable<bool> NamedPipeClient::connect() {
    if (connected) co_return true;
    std::optional<std::string> failure;
    try {
        asio::local::stream_protocol::endpoint endpoint(pipe_name);
        auto [ec] = co_await io_->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw_cancelled();
        if (ec) failure = os_error_text(ec);
        // Whoever listens at the path would otherwise be served: anyone can make a socket there
        // first (a shared folder, a relative name in a world-writable working folder).
        if (!ec) failure = refuse_peer(io_->socket.native_handle());
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        failure = os_error_text(e.code());
    }
    if (failure) {
        boost::system::error_code ignored;
        io_->socket.close(ignored);
        throw Error("Failed to connect to unix socket " + pipe_name + ": " + *failure);
    }
    connected = true;
    // A reply larger than the send buffer goes out one EPOLLOUT at a time as the host reads, each
    // a wake-up of the loop for a quarter of the buffer: a 1 MiB cache hit took 15 writes with
    // the default 208 KiB. The kernel caps the size at net.core.wmem_max (and doubles it).
    boost::system::error_code ignored;
    io_->socket.set_option(asio::socket_base::send_buffer_size(kSendBufferSize), ignored);
    watch_hangup_(io_);
    co_return true;
}

awaitable<Bytes> NamedPipeClient::read(std::size_t n) {
    // One scratch buffer for every read: the bytes are copied out once, never zero-filled first.
    auto io = io_;
    if (io->scratch.size() < n) io->scratch.resize(n);
    const std::size_t got = co_await read_into(io->scratch.data(), n);
    co_return Bytes(io->scratch.begin(), io->scratch.begin() + static_cast<std::ptrdiff_t>(got));
}

awaitable<std::size_t> NamedPipeClient::read_into(std::uint8_t* dst, std::size_t n) {
    if (!connected) throw Error("Not connected.");
    auto io = io_;
    if (io->at_end) co_return 0;
    std::tuple<boost::system::error_code, std::size_t> outcome;
    if (io->draining_reads) {
        outcome = co_await io->socket.async_read_some(DrainingBuffer{asio::buffer(dst, n)},
                                                      asio::as_tuple(asio::use_awaitable));
    } else {
        outcome =
            co_await io->socket.async_read_some(asio::buffer(dst, n), asio::as_tuple(asio::use_awaitable));
    }
    const auto [ec, got] = outcome;
    if (ec == asio::error::operation_aborted) throw_cancelled();
    // A closed socket never signals again: later reads must not wait.
    if (ec) io->at_end = true;
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw Error("Read error: " + os_error_text(ec));
    co_return got;
}

namespace {

using Parts = std::array<asio::const_buffer, 3>;

// Bytes [from, from + n) of three consecutive parts, as the buffers of one gathering write.
Parts parts_from(Parts parts, std::uint64_t from) {
    for (auto& part : parts) {
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(from, part.size()));
        part += skip;
        from -= skip;
    }
    return parts;
}

// What the socket takes without waiting; a full socket takes nothing.
std::size_t write_at_once(NamedPipeClient::Socket& socket, const Parts& parts,
                          boost::system::error_code& ec) {
    if (!socket.non_blocking()) socket.non_blocking(true, ec);  // one ioctl per link, not per write
    if (ec) return 0;
    // A unit in one buffer (a small reply) goes by a plain send, the rest by one gathering one.
    const bool one = parts[1].size() == 0 && parts[2].size() == 0;
    const std::size_t sent = one ? socket.write_some(parts[0], ec) : socket.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        return 0;
    }
    return sent;
}

// What the socket takes of `file` from `offset` without waiting, sent by the system from the file.
// Where the file has ended since it was measured, zeros stand for its bytes; where it cannot be
// sent from (EIO, EINVAL, ...), its bytes are read and written from memory.
std::uint64_t send_file_at_once(NamedPipeClient::Socket& socket, const FileBytes& file, std::uint64_t offset,
                                boost::system::error_code& ec) {
    const std::uint64_t size = file.size();
    const std::uint64_t start = offset;
    while (offset < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1u << 30));
        off_t at = static_cast<off_t>(offset);
        ssize_t n = -1;
        int error = EINVAL;
        if (file.descriptor() >= 0) {
            n = ::sendfile(socket.native_handle(), file.descriptor(), &at, want);
            error = errno;
        }
        if (n < 0 && error == EINTR) continue;
        if (n > 0) {
            offset += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) break;
        if (n < 0 && (error == EPIPE || error == ECONNRESET || error == ENOTCONN)) {
            ec = boost::system::error_code(error, boost::system::system_category());
            break;
        }
        // Ended early, or not to be sent from: one piece from memory, zeros past the end.
        std::array<std::uint8_t, 4096> piece{};
        const std::size_t len =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, piece.size()));
        const std::size_t got = n == 0 ? 0 : file.read_at(piece.data(), offset, len);
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got), piece.end(), 0);
        const std::size_t sent = write_at_once(socket, Parts{asio::buffer(piece.data(), len), {}, {}}, ec);
        offset += sent;
        if (ec || sent < len) break;
    }
    return offset - start;
}

// sendfile() cannot say MSG_NOSIGNAL: it is used only where a closed peer does not kill the
// process (the service ignores SIGPIPE).
bool broken_pipe_ignored() {
    struct sigaction action {};
    return ::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

bool NamedPipeClient::can_write_files() const { return broken_pipe_ignored(); }

std::uint64_t NamedPipeClient::write_some_now(const WriteUnit& unit, std::uint64_t from) {
    if (!connected) throw Error("Not connected.");
    auto& io = *io_;
    if (io.write_error) throw Error("Write error: " + os_error_text(*io.write_error));
    boost::system::error_code ec;
    std::uint64_t taken = 0;
    if (!unit.file) {
        // Front, body and back in one system call.
        taken = write_at_once(
            io.socket,
            parts_from(Parts{asio::buffer(unit.front), asio::buffer(unit.body), asio::buffer(unit.back)},
                       from),
            ec);
    } else {
        // Front, the file by sendfile(), back: each step only once the one before has gone whole.
        const std::uint64_t front = unit.front.size(), file = unit.file->size();
        std::uint64_t at = from;
        if (at < front)
            at += write_at_once(io.socket, parts_from(Parts{asio::buffer(unit.front), {}, {}}, at), ec);
        if (!ec && at >= front && at < front + file)
            at += send_file_at_once(io.socket, *unit.file, at - front, ec);
        if (!ec && at >= front + file)
            at += write_at_once(io.socket,
                                parts_from(Parts{asio::buffer(unit.back), {}, {}}, at - front - file), ec);
        taken = at - from;
    }
    if (ec) {
        io.write_error = ec;
        throw Error("Write error: " + os_error_text(ec));
    }
    return taken;
}

awaitable<std::uint64_t> NamedPipeClient::write_some(const WriteUnit& unit, std::uint64_t from) {
    auto io = io_;
    for (;;) {
        const std::uint64_t taken = write_some_now(unit, from);
        if (taken > 0) co_return taken;
        auto [ec] = co_await io->socket.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw_cancelled();
        if (ec) {
            io->write_error = ec;
            throw Error("Write error: " + os_error_text(ec));
        }
    }
}

awaitable<void> NamedPipeClient::close() {
    if (connected) {
        boost::system::error_code ignored;
        io_->hangup.close(ignored);
        io_->socket.shutdown(Socket::shutdown_both, ignored);
        io_->socket.close(ignored);
    }
    connected = false;
    co_return;
}

}  // namespace ns
